// permgen: writes a synthetic permission data file and its size file for
// benchmarking the map loader.
//
// The tree looks like a small company share: the root holds "Shared",
// "Private", "Archive" and "Public"; "Private" holds one home folder per user,
// "Shared" one folder per department, and below that the fan-out is random
// and heavy-tailed (most folders have no subfolders, some have dozens, a few
// have thousands). Depth never exceeds kMaxDepth (the root is depth 0) and the
// tree has exactly --folders folders.
//
// The data file is streamed while the tree is generated: only the child names
// and budgets of the folders on the current path are kept in memory. The size
// file is written afterwards, once the exact counts are known.
//
// Usage:
//   permgen [--folders N] [--seed S] [--out-data PATH] [--out-size PATH]
//           [--map-name NAME] [--generation G] [--timestamp T] [--pretty] [--stats]
//
// The output depends only on the options: the same seed gives byte-identical
// files on every platform (the generator uses its own PRNG and integer
// arithmetic for every random decision that shapes the output).

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Turns a seed and a folder count into a permission tree, written depth first, followed by a
// summary of what was written. Each folder receives a budget of descendants; Generator picks its
// children, splits what is left of the budget among them and recurses, so the counts add up to the
// requested total. One Rng feeds names, ACLs and shapes in a single sequence, which means that an
// added, removed or moved draw changes everything after it. Writer buffers the text while Stats
// counts it. main closes the data file before it writes the size file, whose totals come from
// Stats.
constexpr int kMaxDepth = 12;
// Counted in UTF-8 bytes, not characters, so names in CJK script reach it after about 13
// characters.
constexpr std::size_t kMaxNameBytes = 40;
constexpr std::size_t kMinNameBytes = 3;

// ---------------------------------------------------------------------------
// Random numbers: xoshiro256** seeded through splitmix64.

class Rng {
public:
    explicit Rng(std::uint64_t seed)
    {
        // Spreads one seed over four state words. The mixing steps can be undone and the four
        // inputs differ, so at most one word can be zero; with all four zero the generator would
        // return zeros for good.
        for (auto& s : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            s = z ^ (z >> 31);
        }
    }

    std::uint64_t next()
    {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        // Taken before s_[1] changes below. The order of these updates is part of the algorithm,
        // and swapping two lines gives another sequence.
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); n > 0. The modulo bias is irrelevant here.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

    // Uniform in [lo, hi].
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }

    // True with probability permille / 1000.
    bool chance(unsigned permille) { return below(1000) < permille; }

    // Uniform in (0, 1], from 53 random bits.
    double unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }

    // Costs one draw, whatever the list length. Adding a word to a list therefore keeps the number
    // of draws here but changes which words come out.
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& a)
    {
        return a[below(N)];
    }

private:
    // k must lie between 1 and 63, since 0 would shift right by the full 64 bits, which is
    // undefined. The callers pass 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// ---------------------------------------------------------------------------
// Word lists for names.

constexpr std::array<std::string_view, 96> kNouns = {
    "Reports",      "Invoices",     "Contracts",     "Budget",        "Projects",      "Drafts",
    "Archive",      "Templates",    "Photos",        "Scans",         "Meeting Notes", "Minutes",
    "Presentations", "Specs",       "Designs",       "Marketing",     "Sales",         "Clients",
    "Vendors",      "Legal",        "Finance",       "Payroll",       "Training",      "Policies",
    "Manuals",      "Releases",     "Builds",        "Backups",       "Data",          "Exports",
    "Imports",      "Logs",         "Research",      "Samples",       "Proposals",     "Quotes",
    "Orders",       "Shipping",     "Inventory",     "Forms",         "Letters",       "Receipts",
    "Taxes",        "Audit",        "Planning",      "Roadmap",       "Assets",        "Logos",
    "Fonts",        "Videos",       "Recordings",    "Interviews",    "Onboarding",    "Benefits",
    "Handbook",     "Brochures",    "Campaigns",     "Events",        "Travel",        "Expenses",
    "Timesheets",   "Board",        "Compliance",    "Security",      "Network",       "Servers",
    "Licenses",     "Software",     "Hardware",      "Support",       "Tickets",       "Customers",
    "Partners",     "Press",        "Social Media",  "Website",       "Newsletter",    "Survey Results",
    "Analysis",     "Forecast",     "Statements",    "Claims",        "Patents",       "Tenders",
    "Drawings",     "Site Plans",   "Permits",       "Screenshots",   "Mockups",       "Requirements",  
    "Source",       "Documentation", "Test Results", "Feedback",      "Workshops",     "Correspondence",
};

constexpr std::array<std::string_view, 24> kAdjectives = {
    "Old",      "New",     "Final",    "Draft",   "Internal", "External", "Annual",  "Monthly",
    "Weekly",   "Shared",  "Personal", "Temp",    "Misc",     "Archived", "Signed",  "Approved",
    "Pending",  "Current", "Legacy",   "Working", "Public",   "Private",  "Scanned", "Incoming",
};

constexpr std::array<std::string_view, 24> kCodenames = {
    "Alpha",   "Beta",    "Gamma",  "Delta",  "Phoenix", "Orion",   "Atlas",  "Falcon",
    "Nimbus",  "Zephyr",  "Titan",  "Aurora", "Everest", "Horizon", "Mercury", "Neptune",
    "Apollo",  "Jupiter", "Sierra", "Tango",  "Kestrel", "Lumen",   "Quasar", "Vega",
};

constexpr std::array<std::string_view, 12> kCodePrefixes = {
    "PRJ", "INV", "CASE", "PO", "SR", "TKT", "REQ", "JOB", "CR", "RFQ", "DOC", "ECO",
};

constexpr std::array<std::string_view, 12> kAbbreviations = {
    "HR", "IT", "QA", "R&D", "PR", "CRM", "ERP", "KPI", "SLA", "NDA", "ISO", "GDPR",
};

// Non-ASCII names: Latin-1 and Latin Extended-A accents, Greek, Cyrillic, CJK,
// Hangul. Every entry is valid UTF-8 and at least three bytes long.
constexpr std::array<std::string_view, 40> kForeignWords = {
    "Überblick",        "Résumé",        "Präsentationen", "Büro",          "Straße",
    "Données",          "Équipe",        "Réunions",       "Año Fiscal",    "Señales",
    "Café",             "Crème Brûlée",  "Årsrapport",     "Økonomi",       "Smörgåsbord",
    "Zürich",           "München",       "Göteborg",       "Kraków",        "São Paulo",
    "Málaga",           "Łódź",          "Dvořák",         "Ürün Kataloğu", "Ångström",
    "Geschäftsberichte", "Verträge",     "Rechnungen",     "Документы",     "Отчёты",
    "Проекты",          "Έγγραφα",       "Αρχείο",         "日本",          "東京オフィス",
    "会議資料",          "見積書",         "项目计划",        "보고서",         "한국어 문서",
};

constexpr std::array<std::string_view, 32> kFirstNames = {
    "Anna",  "John",   "Maria",  "Peter",   "Laura", "Michael", "Sofia", "David",
    "Emma",  "Lukas",  "Chloé",  "Jürgen",  "Zoë",   "Ahmed",   "Mei",   "Hiroshi",
    "Olga",  "Pierre", "Ingrid", "Mateo",   "Aisha", "Tomasz",  "Björn", "Priya",
    "Carlos", "Elena", "Kenji",  "Fatima",  "Noah",  "Isabel",  "Sven",  "Nadia",
};

constexpr std::array<std::string_view, 32> kLastNames = {
    "Smith",   "Müller",  "Garcia",    "Rossi",  "Dubois",  "Kowalski", "Nguyen",  "Tanaka",
    "Johnson", "Schmidt", "Fernández", "Novak",  "Jensen",  "Ivanova",  "Haddad",  "Kim",
    "Brown",   "Weber",   "Martin",    "Lopez",  "Bianchi", "Larsen",   "Öztürk",  "Chen",
    "Wilson",  "Fischer", "Moreau",    "Silva",  "Nowak",   "Berg",     "Patel",   "O'Brien",
};

// The order matters: the children of "Shared" take these names from the front, so a folder with
// eight of them gets "Finance" to "IT Services". Children beyond the end of the list get generic
// names.
constexpr std::array<std::string_view, 30> kDepartments = {
    "Finance",           "Human Resources",   "Engineering",       "Marketing",
    "Sales",             "Legal",             "Operations",        "IT Services",
    "Customer Support",  "Research & Development", "Procurement",  "Facilities",
    "Executive",         "Communications",    "Quality Assurance", "Logistics",
    "Product Management", "Design",           "Training",          "Compliance",
    "Accounting",        "Business Development", "Administration", "Geschäftsführung",
    "Comptabilité",      "Ventes Internationales", "営業部",        "Data Science",
    "Security",          "Field Service",
};

// Also used from the front: a home folder with three children gets "Documents", "Desktop" and
// "Downloads".
constexpr std::array<std::string_view, 8> kHomeFolders = {
    "Documents", "Desktop", "Downloads", "Pictures", "Music", "Videos", "Projects", "Notes",
};

constexpr std::array<std::string_view, 8> kCopySuffixes = {
    " - Copy", " (copy)", " old", "_final", " v2", " v3", " backup", " (2)",
};

// ---------------------------------------------------------------------------
// Names.

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+65E5 gives E6 97 A5.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::uint32_t fold_code_point(std::uint32_t cp)
{
    if (cp >= 'A' && cp <= 'Z')
        return cp + 0x20;
    // U+00D7 is the multiplication sign, which sits among the capital letters but has no lower
    // case. U+00C9 becomes U+00E9.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        return cp + 0x20;
    // In these ranges a capital has an even code and its small letter is the next one, so setting
    // the lowest bit folds the pair: U+0150 becomes U+0151, and U+0151 stays as it is.
    if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177))
        return cp | 1;
    // Here the parity is the other way round: capitals are odd, so U+0141 becomes U+0142. Using
    // the rule above on this range would join letters that do not belong together.
    if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && (cp & 1))
        return cp + 1;
    // U+03A2 is an unassigned gap in the middle of the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2)
        return cp + 0x20;
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 0x20;
    // This block lies 0x50 below its small letters, unlike the main Cyrillic alphabet above with
    // 0x20: U+0401 becomes U+0451.
    if (cp >= 0x400 && cp <= 0x40F)
        return cp + 0x50;
    return cp;
}

// Case-folded form of a UTF-8 name, used only to keep siblings distinct.
// Folds ASCII, Latin-1, Latin Extended-A, Greek and basic Cyrillic, which
// covers every letter the generator can produce.
std::string fold_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        // The lead byte tells the length of the sequence and how many of its bits count. The cast
        // keeps bytes from 0x80 up from being negative where char is signed. Input is expected to
        // be valid UTF-8, as stray continuation bytes would be taken for four-byte leads.
        const auto b = static_cast<unsigned char>(name[i]);
        std::uint32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else {
            cp = b & 0x07;
            len = 4;
        }
        // A sequence cut off at the end of the string is dropped rather than read past the end.
        if (i + len > name.size())
            break;
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        append_utf8(out, fold_code_point(cp));
        i += len;
    }
    return out;
}

// Cuts a UTF-8 string to at most max bytes without splitting a character,
// then drops trailing blanks, dots, dashes and underscores.
void truncate_name(std::string& s, std::size_t max)
{
    if (s.size() > max) {
        // s[cut] is the first byte that would go. While it is a continuation byte, the cut lies
        // inside a character and moves back. With max 40 and a two-byte letter at bytes 39 and 40,
        // the cut becomes 39 and the whole letter goes.
        std::size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
            --cut;
        s.resize(cut);
    }
    // Runs for short names too, so a name can shrink without having been cut, even to nothing.
    // Callers have to check the length afterwards.
    while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '-' || s.back() == '_'))
        s.pop_back();
}

void ascii_lower(std::string& s)
{
    // Bytes of multi-byte characters lie outside A to Z and pass unchanged, so the text stays
    // valid UTF-8: "Müller" becomes "müller", but "Öztürk" keeps its capital.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
}

void ascii_upper(std::string& s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
}

std::string two_digits(unsigned v)
{
    char buf[8];
    // The remainder keeps the result at two characters, and 7 gives "07".
    std::snprintf(buf, sizeof buf, "%02u", v % 100);
    return buf;
}

std::string noun_phrase(Rng& rng)
{
    std::string s(rng.pick(kNouns));
    // Six names in a hundred join two nouns. The second is drawn independently, so both can be the
    // same.
    if (rng.chance(60)) {
        s += rng.chance(500) ? " & " : " and ";
        s += rng.pick(kNouns);
    }
    return s;
}

// A folder name in the style of a shared drive.
std::string generic_name(Rng& rng)
{
    std::string s;
    // Drawn for every name, though several styles below leave it unused. Moving it into the
    // branches would shift the random sequence and change the tree for every seed.
    const auto year = std::to_string(rng.range(2005, 2025));
    // One draw out of 100 picks the style. The bounds below are cumulative, so the shares are 24,
    // 14, 9, 6, 6, 6, 5, 5, 4, 9, 5 and 7 percent; raising one bound takes its share from the next
    // style.
    const unsigned t = static_cast<unsigned>(rng.below(100));
    if (t < 24) {
        s = noun_phrase(rng);
    } else if (t < 38) {
        s = std::string(rng.pick(kAdjectives)) + " " + noun_phrase(rng);
    } else if (t < 47) {
        s = std::string(rng.pick(kNouns)) + (rng.chance(700) ? " " : "_") + year;
    } else if (t < 53) {
        s = year + "-" + two_digits(static_cast<unsigned>(rng.range(1, 12)));
        // Four in ten of these get a day as well, as in "2014-03-17". Days stop at 28, so the date
        // exists in every month.
        if (rng.chance(400))
            s += "-" + two_digits(static_cast<unsigned>(rng.range(1, 28)));
    } else if (t < 59) {
        if (rng.chance(500))
            s = "Project " + std::string(rng.pick(kCodenames));
        else
            s = std::string(rng.pick(kCodenames)) + " " + std::string(rng.pick(kNouns));
    } else if (t < 65) {
        s = std::string(rng.pick(kCodePrefixes)) + (rng.chance(600) ? "-" : " ") +
            std::to_string(rng.range(100, 99999));
    } else if (t < 70) {
        s = "Q" + std::to_string(rng.range(1, 4)) + " " + year;
        if (rng.chance(500))
            s += " " + std::string(rng.pick(kNouns));
    } else if (t < 75) {
        s = std::string(rng.pick(kNouns));
        ascii_lower(s);
        for (char& c : s)
            if (c == ' ')
                c = '_';
        // Half get a year, as in "meeting_notes_2014". Of the other half, three in ten lose the
        // noun altogether and become something like "tmp_4821"; the remaining 35 percent keep the
        // bare noun.
        if (rng.chance(500))
            s += "_" + year;
        else if (rng.chance(300))
            s = "tmp_" + std::to_string(rng.range(1, 9999));
    } else if (t < 79) {
        s = std::string(rng.pick(kAbbreviations)) + " " + std::string(rng.pick(kNouns));
        if (rng.chance(300))
            ascii_upper(s);
    } else if (t < 88) {
        s = std::string(rng.pick(kForeignWords));
        // 35 percent get a year. A fifth of the rest, 13 percent in all, get an English noun in
        // front, which mixes scripts within one name.
        if (rng.chance(350))
            s += " " + year;
        else if (rng.chance(200))
            s = std::string(rng.pick(kNouns)) + " " + s;
    } else if (t < 93) {
        s = std::string(rng.pick(kFirstNames)) + " " + std::string(rng.pick(kLastNames));
        if (rng.chance(300))
            s += " - " + std::string(rng.pick(kNouns));
    } else {
        s = noun_phrase(rng) + std::string(rng.pick(kCopySuffixes));
    }
    return s;
}

// The first character of a UTF-8 string.
std::string initial(std::string_view s)
{
    // Takes the lead byte and then its continuation bytes, so that a first letter of several bytes
    // is kept whole. An empty string gives an empty string.
    std::size_t n = s.empty() ? 0 : 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        ++n;
    return std::string(s.substr(0, n));
}

// A home folder name for user uid.
std::string home_name(Rng& rng, unsigned uid)
{
    // Both names are drawn before the style is chosen, so the "u" style uses up the same draws as
    // the others.
    std::string first(rng.pick(kFirstNames));
    std::string last(rng.pick(kLastNames));
    switch (rng.below(6)) {
    case 0: {  // jsmith
        std::string s = initial(first) + last;
        ascii_lower(s);
        return s;
    }
    case 1: {  // anna.mueller
        std::string s = first + "." + last;
        ascii_lower(s);
        return s;
    }
    case 2:  // Anna Müller
        return first + " " + last;
    case 3: {  // smith_j
        std::string s = last + "_" + initial(first);
        ascii_lower(s);
        return s;
    }
    case 4:
        return "u" + std::to_string(uid);
    default:
        // Gives forms such as "J. Smith".
        return initial(first) + ". " + last;
    }
}

// Keeps the names of one folder's children distinct, case-insensitively.
class SiblingNames {
public:
    // Room for twice the expected names keeps the set from rehashing while a folder with thousands
    // of children fills up.
    explicit SiblingNames(std::size_t expected) { seen_.reserve(expected * 2); }

    // Accepts the candidate if it is free, else returns false.
    bool try_add(std::string& name)
    {
        // Shortens the caller's string, and does so even when the name is then refused. What is
        // checked is thereby exactly what the caller goes on to write.
        truncate_name(name, kMaxNameBytes);
        if (name.size() < kMinNameBytes || name == "." || name == "..")
            return false;
        // One insert both tests and claims the name. "reports" is refused once "Reports" is in,
        // because both fold to the same text.
        return seen_.insert(fold_name(name)).second;
    }

    // Adds the candidate, appending " 2", " 3", ... until it is free.
    std::string add(std::string name)
    {
        // A name too short for try_add gets a longer form here, so "QA" becomes "QA Files".
        if (name.size() < kMinNameBytes)
            name += " Files";
        if (try_add(name))
            return name;
        truncate_name(name, kMaxNameBytes);
        // Ends because a folder has finitely many siblings while n keeps growing. The count starts
        // again at 2 on every call.
        for (unsigned n = 2;; ++n) {
            const std::string suffix = " " + std::to_string(n);
            std::string candidate = name;
            // The name gives up room for the suffix, not the other way round: " 2" leaves it 38
            // bytes and " 10" leaves 37, so the result stays within 40 and the number is not cut
            // off.
            truncate_name(candidate, kMaxNameBytes - suffix.size());
            candidate += suffix;
            if (candidate.size() >= kMinNameBytes && seen_.insert(fold_name(candidate)).second)
                return candidate;
        }
    }

private:
    // Holds the folded forms, which serve for comparison alone; the names written out keep their
    // case.
    std::unordered_set<std::string> seen_;
};

// ---------------------------------------------------------------------------
// Output.

class Writer {
public:
    // The file stays the caller's to close. There is no destructor that flushes, so text still in
    // the buffer is lost unless flush() is called at the end.
    Writer(std::FILE* f, bool pretty) : f_(f), pretty_(pretty) { buf_.reserve(kBufSize + 4096); }

    // Of the calls that append text, this one checks the buffer's size. The others let it grow
    // until the next raw() or maybe_flush(), which is why Generator::folder calls the latter after
    // each folder.
    void raw(std::string_view s) { buf_.append(s.data(), s.size()); maybe_flush(); }
    void ch(char c) { buf_.push_back(c); }

    void number(std::uint64_t v)
    {
        // Digits come out lowest first and are then copied in reverse. The loop runs at least once
        // so that 0 prints as "0", and 24 bytes are enough for the 20 digits of the largest 64-bit
        // value.
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0)
            buf_.push_back(tmp[--n]);
    }

    void string(std::string_view s)
    {
        buf_.push_back('"');
        for (char c : s) {
            // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
            // character below. UTF-8 bytes are written unescaped.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                buf_.push_back('\\');
                buf_.push_back(c);
            } else if (u < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", u);
                buf_.append(esc);
            } else {
                buf_.push_back(c);
            }
        }
        buf_.push_back('"');
    }

    // "key": (with a blank after the colon when pretty)
    void key(std::string_view k)
    {
        string(k);
        buf_.push_back(':');
        if (pretty_)
            buf_.push_back(' ');
    }

    void comma() { buf_.push_back(','); if (pretty_) buf_.push_back(' '); }

    // Line break before an element at the given nesting level. Compact output
    // still breaks the line before every folder object, so the file can be
    // looked at with line-oriented tools.
    void newline(int indent, bool folder)
    {
        if (pretty_) {
            buf_.push_back('\n');
            buf_.append(static_cast<std::size_t>(indent) * 2, ' ');
        } else if (folder) {
            buf_.push_back('\n');
        }
    }

    bool pretty() const { return pretty_; }

    void maybe_flush()
    {
        if (buf_.size() >= kBufSize)
            flush();
    }

    bool flush()
    {
        if (!buf_.empty()) {
            // A short write is remembered in ok_ and the buffer is emptied all the same, so
            // generation runs on with bounded memory and the failure shows in the result of the
            // last flush().
            if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
                ok_ = false;
            written_ += buf_.size();
            buf_.clear();
        }
        return ok_;
    }

    // Includes text not yet flushed, so the figure is right at any moment and main can read it
    // before the final flush.
    std::uint64_t bytes() const { return written_ + buf_.size(); }
    bool ok() const { return ok_; }

private:
    static constexpr std::size_t kBufSize = 1 << 20;
    std::FILE* f_;
    bool pretty_;
    bool ok_ = true;
    std::string buf_;
    std::uint64_t written_ = 0;
};

// ---------------------------------------------------------------------------
// ACLs.

constexpr std::array<unsigned, 6> kMasks = {1, 3, 7, 8, 11, 16};

// One permission entry. Whether id is a user or a group depends on which list of the Acl holds it.
struct Ace {
    unsigned id;
    unsigned mask;
};

struct Acl {
    std::vector<Ace> users;
    std::vector<Ace> groups;

    void clear()
    {
        users.clear();
        groups.clear();
    }

    // The first entry for an id wins: a department's own group keeps mask 7 even if a random entry
    // draws the same id. The ids later become keys of a JSON object, where duplicates would be
    // ambiguous. A linear search will do, as the lists hold about 20 entries at most.
    static void add(std::vector<Ace>& v, unsigned id, unsigned mask)
    {
        for (const Ace& a : v)
            if (a.id == id)
                return;
        v.push_back({id, mask});
    }
};

// Spans 59,001 values, a number that plan_homes repeats; change both together.
unsigned random_uid(Rng& rng) { return static_cast<unsigned>(rng.range(1000, 60000)); }
unsigned random_gid(Rng& rng) { return static_cast<unsigned>(rng.range(100, 5000)); }

// Adds up to n random entries (duplicates within one list are skipped, so an
// ACL may come out slightly shorter; it never comes out empty when n > 0).
void add_random_entries(Rng& rng, Acl& acl, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        // The mask is drawn before the choice between group and user and before the id, and a
        // skipped duplicate has used its draws too.
        const unsigned mask = rng.pick(kMasks);
        if (rng.chance(400))
            Acl::add(acl.groups, random_gid(rng), mask);
        else
            Acl::add(acl.users, random_uid(rng), mask);
    }
}

// 1 to 20 entries, mostly few.
unsigned random_acl_size(Rng& rng)
{
    const double u = rng.unit();
    // Cubing favours small values: u = 0.5 gives 1 + 2 = 3 entries, so half of the lists have
    // three or fewer. u = 1 would give 21, which the limit brings down to 20.
    return std::min(20u, 1 + static_cast<unsigned>(20.0 * u * u * u));
}

// ---------------------------------------------------------------------------
// Tree.

enum class Kind {
    // The kind settles two things about a folder: the entries make_acl gives it and the way
    // plan_children names and counts its children. A new kind needs a case in both.
    Root,
    Shared,
    Private,
    Archive,
    Public,
    Department,
    Home,
    Generic,
};

// A folder that has been decided on but not yet written. Its subtree counts budget + 1 folders,
// since the budget leaves out the folder itself.
struct Plan {
    std::string name;
    std::uint64_t budget;  // number of descendants
    Kind kind;
    unsigned owner;  // uid of a home folder, 0 elsewhere
};

// Filled while the tree is written. folders, aces and namelen go into the size file and have to
// match the data file exactly; the other figures are just printed.
struct Stats {
    std::uint64_t folders = 0;
    std::uint64_t aces = 0;
    std::uint64_t namelen = 0;
    int max_depth = 0;
    std::uint64_t max_fanout = 0;
    std::uint64_t empty_acls = 0;
    std::uint64_t leaves = 0;
    // One slot more than kMaxDepth, because the root counts as depth 0.
    std::array<std::uint64_t, kMaxDepth + 1> per_depth{};
    // Folders by number of children: 0, 1, 2-9, 10-99, 100-999, 1000+.
    std::array<std::uint64_t, 6> fanout{};
    std::array<std::uint64_t, 21> acl_sizes{};  // 20 means 20 or more
};

// Soft cap on the subtree size of a child that has `levels` levels below it:
// a folder must spread its budget over at least budget / cap children, so
// that budgets shrink on the way down instead of piling up at the depth limit.
std::uint64_t subtree_cap(int levels)
{
    // One level gives 30, two give 150, three give 750. With the present depth limit the largest
    // value is 30 * 5^10, about 293 million; the bound in the loop keeps the product from
    // overflowing if the limit is raised far.
    std::uint64_t cap = 30;
    for (int i = 1; i < levels && cap < (std::uint64_t{1} << 40); ++i)
        cap *= 5;
    return cap;
}

// Heavy-tailed weight (Pareto, index about 1.4).
double heavy_weight(Rng& rng) { return std::pow(rng.unit(), -0.7); }

// Splits `rest` descendants over children whose weights are given; a child
// of weight 0 gets nothing. Rounding leftovers go to the heaviest child.
void split_budget(std::vector<Plan>& kids, const std::vector<double>& w, std::uint64_t rest)
{
    double total = 0;
    std::size_t heaviest = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        total += w[i];
        // Of equal weights, the first keeps the place.
        if (w[i] > w[heaviest])
            heaviest = i;
    }
    // With no positive weight nothing is handed out and the budgets stay 0. A caller that has
    // descendants left to place must therefore supply at least one positive weight.
    if (rest == 0 || total <= 0)
        return;
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto share = static_cast<std::uint64_t>(static_cast<double>(rest) * (w[i] / total));
        // Shares are rounded down, but floating-point error could still push their sum past rest;
        // the limit keeps the subtraction below from wrapping around.
        kids[i].budget = std::min(share, rest - given);
        given += kids[i].budget;
    }
    // Makes the sum exact: 10 over three equal weights gives 3, 3 and 3, and the first child gets
    // the one left over. Without this step the tree would come out short.
    kids[heaviest].budget += rest - given;
}

class Generator {
public:
    // Keeps references, so the generator must not outlive either object.
    Generator(Rng& rng, Writer& out) : rng_(rng), out_(out) {}

    void run(std::uint64_t folders)
    {
        out_.ch('[');
        out_.newline(1, false);
        // The outermost array has the same form as a CHILDREN array: first a count, here 1 for the
        // root, then the folders.
        count_object(1);
        out_.ch(',');
        // The root is one of the requested folders. A count of 0 would wrap around to a huge
        // budget; parse_args refuses it.
        Plan root{"/", folders - 1, Kind::Root, 0};
        folder(root, 0);
        out_.newline(0, false);
        out_.raw("]\n");
    }

    const Stats& stats() const { return stats_; }

private:
    void count_object(std::uint64_t n)
    {
        out_.ch('{');
        out_.key("NUMCHILDREN");
        out_.number(n);
        out_.ch('}');
    }

    // Writes one folder and, by recursion, everything under it. The recursion goes at most
    // kMaxDepth levels below the root, so the stack stays small however many folders there are.
    void folder(const Plan& p, int depth)
    {
        ++stats_.folders;
        ++stats_.per_depth[static_cast<std::size_t>(depth)];
        // Each name counts its UTF-8 bytes plus one, so the root's "/" adds 2.
        stats_.namelen += p.name.size() + 1;
        stats_.max_depth = std::max(stats_.max_depth, depth);

        // Each depth adds two levels of indent, one for the folder object and one for the CHILDREN
        // array around it: the root sits at 1, its children at 3.
        const int ind = depth * 2 + 1;
        out_.newline(ind, true);
        out_.ch('{');
        out_.newline(ind + 1, false);
        out_.key("DIR");
        out_.string(p.name);
        out_.ch(',');
        out_.newline(ind + 1, false);
        // Fills acl_, which the children share. It has to be written out before the recursion
        // below, where each child overwrites it.
        make_acl(p, depth);
        write_acl();
        out_.ch(',');
        out_.newline(ind + 1, false);

        // All children are planned before the first is written, because their number stands in
        // front of them. The plans stay in memory until the last child is done.
        std::vector<Plan> kids = plan_children(p, depth);
        stats_.max_fanout = std::max<std::uint64_t>(stats_.max_fanout, kids.size());
        if (kids.empty())
            ++stats_.leaves;
        const std::size_t nk = kids.size();
        // The slots follow the size classes named in Stats: 12 children land in slot 3, for 10-99.
        ++stats_.fanout[nk == 0 ? 0 : nk == 1 ? 1 : nk < 10 ? 2 : nk < 100 ? 3 : nk < 1000 ? 4 : 5];
        out_.key("CHILDREN");
        out_.ch('[');
        out_.newline(ind + 2, false);
        count_object(kids.size());
        for (const Plan& k : kids) {
            // The count object comes first in the array, so every child can be preceded by a comma
            // and none is left over at the end.
            out_.ch(',');
            folder(k, depth + 1);
        }
        out_.newline(ind + 1, false);
        out_.ch(']');
        out_.newline(ind, false);
        out_.ch('}');
        out_.maybe_flush();
    }

    void make_acl(const Plan& p, int depth)
    {
        // The lists are reused from folder to folder to save allocations, so the last folder's
        // entries must go first.
        acl_.clear();
        switch (p.kind) {
        case Kind::Root:
            Acl::add(acl_.groups, 100, 7);  // administrators
            Acl::add(acl_.groups, 513, 8);  // everybody may navigate
            Acl::add(acl_.users, 1000, 7);
            return;
        case Kind::Shared:
            Acl::add(acl_.groups, 513, 1);
            Acl::add(acl_.groups, 100, 7);
            return;
        case Kind::Private:
            Acl::add(acl_.groups, 513, 8);
            Acl::add(acl_.groups, 100, 7);
            return;
        case Kind::Archive:
            Acl::add(acl_.groups, 513, 1);
            Acl::add(acl_.groups, 100, 11);
            return;
        case Kind::Public:
            Acl::add(acl_.groups, 513, 3);
            return;
        case Kind::Department:
            Acl::add(acl_.groups, random_gid(rng_), 7);
            // Zero to three further entries beside the department's own group, which was added
            // first and so keeps its mask.
            add_random_entries(rng_, acl_, static_cast<unsigned>(rng_.below(4)));
            return;
        case Kind::Home:
            Acl::add(acl_.users, p.owner, 7);
            // Three homes in ten are shared with one to three others; the rest list just their
            // owner.
            if (rng_.chance(300))
                add_random_entries(rng_, acl_, static_cast<unsigned>(rng_.range(1, 3)));
            return;
        case Kind::Generic:
            break;
        }
        // Deeper folders inherit more often.
        const unsigned empty_permille = depth <= 3 ? 200 : 330;
        // Leaving here keeps both lists empty, which write_acl still writes out, with counts of 0.
        if (rng_.chance(empty_permille))
            return;
        add_random_entries(rng_, acl_, random_acl_size(rng_));
    }

    void write_list(const std::vector<Ace>& v)
    {
        // Ids become quoted keys and masks plain numbers, as in {"1042":7,"2000":3}. An empty list
        // gives {}.
        out_.ch('{');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0)
                out_.comma();
            char idbuf[16];
            std::snprintf(idbuf, sizeof idbuf, "%u", v[i].id);
            out_.key(idbuf);
            out_.number(v[i].mask);
        }
        out_.ch('}');
    }

    void write_acl()
    {
        // The counts are taken from the lists about to be written, so the header objects, the
        // totals and the entries cannot disagree.
        const std::uint64_t n = acl_.users.size() + acl_.groups.size();
        stats_.aces += n;
        if (n == 0)
            ++stats_.empty_acls;
        ++stats_.acl_sizes[std::min<std::uint64_t>(n, 20)];
        out_.key("ACL");
        // An array of four objects with one key each, the counts ahead of the lists:
        // [{"NUMUSERS":1},{"NUMGROUPS":0},{"USERS":{"1042":7}},{"GROUPS":{}}].
        out_.ch('[');
        out_.ch('{');
        out_.key("NUMUSERS");
        out_.number(acl_.users.size());
        out_.ch('}');
        out_.comma();
        out_.ch('{');
        out_.key("NUMGROUPS");
        out_.number(acl_.groups.size());
        out_.ch('}');
        out_.comma();
        out_.ch('{');
        out_.key("USERS");
        write_list(acl_.users);
        out_.ch('}');
        out_.comma();
        out_.ch('{');
        out_.key("GROUPS");
        write_list(acl_.groups);
        out_.ch('}');
        out_.ch(']');
    }

    std::vector<Plan> plan_children(const Plan& p, int depth)
    {
        std::vector<Plan> kids;
        const std::uint64_t b = p.budget;
        if (b == 0)
            return kids;
        // No level is left below the children, so the whole budget has to become direct children,
        // however many that is. subtree_cap higher up keeps this number from growing out of hand.
        if (depth + 1 == kMaxDepth) {
            // Children sit at the depth limit: every one is a leaf.
            return leaves(b);
        }
        switch (p.kind) {
        case Kind::Root:
            return plan_root(b);
        case Kind::Private:
            return plan_homes(b);
        case Kind::Shared:
            return plan_named(b, depth, Kind::Department, kDepartments.data(), kDepartments.size(),
                              rng_.range(8, 24));
        case Kind::Archive: {
            std::vector<std::string> years;
            for (unsigned y = 2008; y <= 2024; ++y)
                years.push_back(std::to_string(y));
            // The views point into years, which has to stay alive and unchanged through the call.
            // The plans returned hold copies of the names.
            std::vector<std::string_view> views(years.begin(), years.end());
            return plan_named(b, depth, Kind::Generic, views.data(), views.size(),
                              rng_.range(10, 17));
        }
        case Kind::Home:
            return plan_named(b, depth, Kind::Generic, kHomeFolders.data(), kHomeFolders.size(),
                              draw_fanout());
        case Kind::Public:
        case Kind::Department:
        case Kind::Generic:
            break;
        }
        return plan_named(b, depth, Kind::Generic, nullptr, 0, draw_fanout());
    }

    std::vector<Plan> leaves(std::uint64_t n)
    {
        std::vector<Plan> kids;
        kids.reserve(n);
        // The set lives as long as this one list of children, since names need to differ among
        // siblings only.
        SiblingNames names(n);
        for (std::uint64_t i = 0; i < n; ++i)
            kids.push_back({child_name(names, i, nullptr, 0), 0, Kind::Generic, 0});
        return kids;
    }

    std::string child_name(SiblingNames& names, std::uint64_t i, const std::string_view* preferred,
                           std::size_t npreferred)
    {
        // Preferred names go by position, then come three generic tries, then a numbered name that
        // is bound to succeed. Limiting the tries keeps folders with thousands of children, where
        // clashes are common, from drawing names over and over.
        if (preferred != nullptr && i < npreferred) {
            std::string s(preferred[i]);
            if (names.try_add(s))
                return s;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string s = generic_name(rng_);
            if (names.try_add(s))
                return s;
        }
        return names.add(generic_name(rng_));
    }

    // Number of children of an ordinary folder: mostly a handful, sometimes
    // dozens or hundreds, rarely thousands.
    std::uint64_t draw_fanout()
    {
        // The shares are 45, 35, 15, 4.6 and 0.4 percent. The result takes no account of the
        // budget; plan_named limits it.
        const unsigned u = static_cast<unsigned>(rng_.below(1000));
        if (u < 450)
            return rng_.range(1, 4);
        if (u < 800)
            return rng_.range(3, 14);
        if (u < 950)
            return rng_.range(10, 59);
        if (u < 996)
            return rng_.range(50, 299);
        return rng_.range(500, 3500);
    }

    std::vector<Plan> plan_root(std::uint64_t b)
    {
        struct Top {
            std::string_view name;
            Kind kind;
            double share;
        };
        static constexpr std::array<Top, 4> kTops = {{
            {"Shared", Kind::Shared, 0.55},
            {"Private", Kind::Private, 0.33},
            {"Archive", Kind::Archive, 0.08},
            {"Public", Kind::Public, 0.04},
        }};
        // Tiny trees get the first entries alone: with --folders 3 the root has "Shared" and
        // "Private" and nothing is left to split.
        const std::size_t k = std::min<std::uint64_t>(b, kTops.size());
        std::vector<Plan> kids;
        std::vector<double> w;
        for (std::size_t i = 0; i < k; ++i) {
            kids.push_back({std::string(kTops[i].name), 0, kTops[i].kind, 0});
            w.push_back(kTops[i].share);
        }
        // For 1,000,000 folders, 999,995 are left to split. Rounded down, the shares are 549,997,
        // 329,998, 79,999 and 39,999; the two left over go to "Shared", which ends with 549,999.
        split_budget(kids, w, b - k);
        return kids;
    }

    std::vector<Plan> plan_homes(std::uint64_t b)
    {
        // About one home per hundred folders, and at least one: a budget of 329,998 gives 3,299
        // homes. b is above 0 here, as plan_children has already returned for an empty budget.
        const std::uint64_t k = std::clamp<std::uint64_t>(b / 100, 1, b);
        std::vector<Plan> kids;
        kids.reserve(k);
        std::vector<double> w;
        w.reserve(k);
        SiblingNames names(k);
        std::unordered_set<unsigned> uids;
        for (std::uint64_t i = 0; i < k; ++i) {
            unsigned uid;
            // Draws until the uid is new. Once all 59,001 possible ids are taken none can be new,
            // and the size test ends the loop; further homes then share owners.
            do
                uid = random_uid(rng_);
            while (!uids.insert(uid).second && uids.size() < 59001);
            std::string name = home_name(rng_, uid);
            if (!names.try_add(name))
                name = names.add(name);
            kids.push_back({std::move(name), 0, Kind::Home, uid});
            // Eight homes in a hundred get weight 0 and so no folders of their own.
            w.push_back(rng_.chance(80) ? 0.0 : heavy_weight(rng_));
        }
        split_budget(kids, w, b - k);
        return kids;
    }

    // Children of kind `kind`, the first ones named from `preferred`, the
    // rest from the generic name generator. `want` is the drawn fan-out,
    // raised where needed so that budgets shrink with depth.
    std::vector<Plan> plan_named(std::uint64_t b, int depth, Kind kind,
                                 const std::string_view* preferred, std::size_t npreferred,
                                 std::uint64_t want)
    {
        const int levels_below_child = kMaxDepth - (depth + 1);
        const std::uint64_t cap = subtree_cap(levels_below_child);
        // b / (cap + 1) rounded up, since each child stands for itself and up to cap descendants.
        // With b = 100 and cap = 30 that is 130 / 31 = 4 children.
        const std::uint64_t at_least = (b + cap) / (cap + 1);
        // Large subtrees tend to be wide as well as deep.
        const auto scaled =
            static_cast<std::uint64_t>(std::pow(static_cast<double>(b), 0.4) * (0.5 + rng_.unit()));
        // Now and then a big subtree is a dumping ground with thousands of
        // subfolders.
        if (b >= 1500 && rng_.chance(20))
            want = rng_.range(1000, std::min<std::uint64_t>(b, 5000));
        // The widest of the three wishes wins, but never more children than there are folders to
        // place. As b and at_least are 1 or more, k is too, which the draw below(k) further down
        // depends on.
        const std::uint64_t k = std::min(b, std::max({want, at_least, scaled}));
        // The children themselves use up k of the budget; only the remainder is passed down.
        const std::uint64_t rest = b - k;

        std::vector<Plan> kids;
        kids.reserve(k);
        std::vector<double> w;
        w.reserve(k);
        SiblingNames names(k);
        // Named folders (departments, home folders, archive years) are rarely
        // empty; ordinary ones are empty about half the time.
        const unsigned leaf_permille = kind == Kind::Department ? 30 : 520;
        bool any = false;
        for (std::uint64_t i = 0; i < k; ++i) {
            std::string name = child_name(names, i, preferred, npreferred);
            const bool named = preferred != nullptr && i < npreferred;
            // Integer division gives 7 in 1000 for named departments and 130 in 1000 for other
            // named folders, against 30 and 520 for those with generic names.
            const bool leaf = rng_.chance(named ? leaf_permille / 4 : leaf_permille);
            const double weight = leaf ? 0.0 : heavy_weight(rng_);
            any = any || weight > 0;
            kids.push_back({std::move(name), 0, kind, 0});
            w.push_back(weight);
        }
        // If every child was drawn as a leaf while folders remain to be placed, one child picked
        // at random takes them all. Otherwise split_budget would hand out nothing and the tree
        // would be too small.
        if (!any && rest > 0)
            w[static_cast<std::size_t>(rng_.below(k))] = 1.0;
        split_budget(kids, w, rest);
        return kids;
    }

    Rng& rng_;
    Writer& out_;
    Stats stats_;
    // Scratch space for the folder being written, valid from make_acl to write_acl.
    Acl acl_;
};

// ---------------------------------------------------------------------------
// Command line.

struct Options {
    std::uint64_t folders = 1000000;
    std::uint64_t seed = 1;
    std::string out_data = "permdata.json";
    std::string out_size = "permsize.json";
    std::string map_name = "permgen";
    std::uint64_t generation = 1;
    std::uint64_t timestamp = 1700000000;
    bool pretty = false;
    bool stats = false;
};

void usage(std::FILE* f)
{
    std::fputs(
        "usage: permgen [--folders N] [--seed S] [--out-data PATH] [--out-size PATH]\n"
        "               [--map-name NAME] [--generation G] [--timestamp T] [--pretty] [--stats]\n"
        "\n"
        "Writes a synthetic permission data file and its size file.\n"
        "  --folders N     number of folders including the root (default 1000000)\n"
        "  --seed S        random seed (default 1); equal seeds give equal files\n"
        "  --out-data PATH data file (default permdata.json)\n"
        "  --out-size PATH size file (default permsize.json)\n"
        "  --map-name NAME MAPNAME of the size file, at most 31 bytes (default permgen)\n"
        "  --generation G  GENERATIONNUM of the size file (default 1)\n"
        "  --timestamp T   TIMESTAMP of the size file (default 1700000000)\n"
        "  --pretty        indent the data file (for small debugging runs)\n"
        "  --stats         also print the shape of the tree on stderr\n",
        f);
}

bool parse_u64(const char* s, std::uint64_t& v)
{
    // strtoull would accept leading blanks and signs, and turn "-1" into the largest value. Asking
    // for a digit first rules these out, as well as an empty string.
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an older error
    // would be mistaken for one. v is left alone unless the whole text is a valid number.
    errno = 0;
    const unsigned long long r = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    v = r;
    return true;
}

bool parse_args(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Null for the last argument. need() tests this before an option reads its value.
        const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&](const char* what) {
            if (val == nullptr)
                std::fprintf(stderr, "permgen: %s needs a value\n", what);
            return val != nullptr;
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--pretty") {
            o.pretty = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--folders" || a == "--seed" || a == "--generation" || a == "--timestamp") {
            if (!need(argv[i]))
                return false;
            std::uint64_t v = 0;
            if (!parse_u64(val, v)) {
                std::fprintf(stderr, "permgen: bad number for %s: %s\n", argv[i], val);
                return false;
            }
            if (a == "--folders")
                o.folders = v;
            else if (a == "--seed")
                o.seed = v;
            else if (a == "--generation")
                o.generation = v;
            else
                o.timestamp = v;
            // Steps over the value just used, so that it is not read as an option.
            ++i;
        } else if (a == "--out-data" || a == "--out-size" || a == "--map-name") {
            if (!need(argv[i]))
                return false;
            if (a == "--out-data")
                o.out_data = val;
            else if (a == "--out-size")
                o.out_size = val;
            else
                o.map_name = val;
            ++i;
        } else {
            std::fprintf(stderr, "permgen: unknown option %s\n", argv[i]);
            return false;
        }
    }
    // Zero is refused because the root itself counts, and Generator::run subtracts it.
    if (o.folders == 0 || o.folders > 0xFFFFFFFFULL) {
        std::fprintf(stderr, "permgen: --folders must be between 1 and 4294967295\n");
        return false;
    }
    if (o.map_name.empty() || o.map_name.size() > 31) {
        std::fprintf(stderr, "permgen: --map-name must be 1 to 31 bytes\n");
        return false;
    }
    if (o.generation > 0xFFFFFFFFULL) {
        std::fprintf(stderr, "permgen: --generation must fit in 32 bits\n");
        return false;
    }
    return true;
}

// A version string in UUID form (36 bytes), derived from the seed.
std::string version_string(std::uint64_t seed)
{
    // Altering the seed gives this string a sequence apart from the tree's, and using its own Rng
    // leaves the tree's draws alone. The string depends on the seed alone, so runs that differ
    // just in --folders share it.
    Rng r(seed ^ 0x5bd1e9955bd1e995ULL);
    const std::uint64_t a = r.next();
    const std::uint64_t b = r.next();
    char buf[40];
    // The fixed 4 is the UUID version digit, and 0x8000 with 14 random bits puts the fourth group
    // between 8000 and bfff, the standard variant. 36 characters and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                  static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

bool write_size_file(const Options& o, const Stats& st)
{
    std::FILE* f = std::fopen(o.out_size.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "permgen: cannot create %s: %s\n", o.out_size.c_str(), std::strerror(errno));
        return false;
    }
    // Pretty mode matters here only for the blank after each colon; the line breaks and indents
    // are written out below.
    Writer w(f, true);
    w.raw("{\n  ");
    w.key("MAPNAME");
    w.string(o.map_name);
    w.raw(",\n  ");
    w.key("VERSION");
    w.string(version_string(o.seed));
    w.raw(",\n  ");
    w.key("GENERATIONNUM");
    w.number(o.generation);
    w.raw(",\n  ");
    w.key("TIMESTAMP");
    w.number(o.timestamp);
    w.raw(",\n  ");
    w.key("TOTALFSELEMS");
    w.number(st.folders);
    w.raw(",\n  ");
    w.key("TOTALACES");
    w.number(st.aces);
    w.raw(",\n  ");
    w.key("TOTALNAMELEN");
    w.number(st.namelen);
    w.raw("\n}\n");
    // fclose is checked as well, because stdio may hold back data until then and a full disk can
    // show up that late.
    const bool ok = w.flush() && std::fclose(f) == 0;
    if (!ok)
        std::fprintf(stderr, "permgen: error writing %s\n", o.out_size.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        usage(stderr);
        return 2;
    }

    const auto t0 = std::chrono::steady_clock::now();

    std::FILE* f = std::fopen(opt.out_data.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "permgen: cannot create %s: %s\n", opt.out_data.c_str(), std::strerror(errno));
        return 1;
    }
    // Has to come before the first write to the stream.
    std::setvbuf(f, nullptr, _IONBF, 0);  // Writer buffers already

    Rng rng(opt.seed);
    Writer out(f, opt.pretty);
    Generator gen(rng, out);
    gen.run(opt.folders);
    const std::uint64_t data_bytes = out.bytes();
    if (!out.flush() || std::fclose(f) != 0) {
        std::fprintf(stderr, "permgen: error writing %s\n", opt.out_data.c_str());
        return 1;
    }

    const Stats& st = gen.stats();
    // Checks that the budgets were split without loss. On a mismatch no size file is written, so
    // the data file is not paired with wrong totals.
    if (st.folders != opt.folders) {
        std::fprintf(stderr, "permgen: internal error: wrote %llu folders, wanted %llu\n",
                     static_cast<unsigned long long>(st.folders),
                     static_cast<unsigned long long>(opt.folders));
        return 1;
    }
    if (!write_size_file(opt, st))
        return 1;

    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Computed in 64 bits so that a result beyond 32 bits can be seen and reported below. A tree
    // of the root alone, with a name length of 2 and three entries, gives 176 + 60 + 2 + 36 = 274.
    const std::uint64_t image = 176 + 60 * st.folders + st.namelen + 12 * st.aces;
    std::fprintf(stderr,
                 "permgen: folders=%llu aces=%llu namelen=%llu max_depth=%d max_fanout=%llu "
                 "leaves=%llu empty_acls=%llu data_bytes=%llu image_bytes=%llu%s seconds=%.2f\n",
                 static_cast<unsigned long long>(st.folders),
                 static_cast<unsigned long long>(st.aces),
                 static_cast<unsigned long long>(st.namelen), st.max_depth,
                 static_cast<unsigned long long>(st.max_fanout),
                 static_cast<unsigned long long>(st.leaves),
                 static_cast<unsigned long long>(st.empty_acls),
                 static_cast<unsigned long long>(data_bytes),
                 static_cast<unsigned long long>(image),
                 image > 0xFFFFFFFFULL ? " (exceeds 32-bit image size)" : "", secs);
    if (opt.stats) {
        std::fprintf(stderr, "folders by depth:");
        for (int d = 0; d <= st.max_depth; ++d)
            std::fprintf(stderr, " %d:%llu", d,
                         static_cast<unsigned long long>(st.per_depth[static_cast<std::size_t>(d)]));
        // Must follow the order of the slots chosen in Generator::folder, as the two are matched
        // by index.
        static constexpr const char* kFanoutLabels[] = {"0", "1", "2-9", "10-99", "100-999", "1000+"};
        std::fprintf(stderr, "\nfolders by subfolder count:");
        for (std::size_t i = 0; i < st.fanout.size(); ++i)
            std::fprintf(stderr, " %s:%llu", kFanoutLabels[i],
                         static_cast<unsigned long long>(st.fanout[i]));
        std::fprintf(stderr, "\nfolders by ACL entries:");
        for (std::size_t i = 0; i < st.acl_sizes.size(); ++i)
            std::fprintf(stderr, " %zu:%llu", i, static_cast<unsigned long long>(st.acl_sizes[i]));
        std::fprintf(stderr, "\n");
    }
    return 0;
}
