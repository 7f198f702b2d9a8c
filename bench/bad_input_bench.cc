// How long a loader takes to refuse a data file with one very long name, by
// the name's length. yajl alone, fed the same 64 KiB chunks, lexes a token
// that spans chunks again from its start with every chunk, so its time grows
// with the square of the length (a 100 MB name once took 41 s to refuse):
// YajlAlone shows that growth on names of 1 to 8 MB. The real data-file load
// (RefuseLongName, the data loader over the file in private memory) refuses
// a name where it passes the longest a permission file may hold, so its time
// does not grow with the length at all. Google Benchmark's fit over the
// lengths is printed after each.
#include <benchmark/benchmark.h>
#include <yajl/yajl_parse.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/image.h"

namespace {

std::string write_long_name_file(size_t name_bytes)
{
    char path[] = "/tmp/orvane-bad-input-XXXXXX";
    const int fd = mkstemp(path);
    std::FILE* out = fdopen(fd, "w");
    std::fputs(R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 1}, {"DIR": ")", out);
    const std::string block(1 << 20, 'n');
    for (size_t done = 0; done < name_bytes; done += block.size())
        std::fwrite(block.data(), 1, std::min(block.size(), name_bytes - done), out);
    std::fputs(R"("}]}])", out);
    std::fclose(out);
    return path;
}

void RefuseLongName(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const std::string path = write_long_name_file(bytes);
    std::vector<unsigned char> image(orvane::permmap::image_size(4, 0, 16));
    std::FILE* sink = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        memsummary_t sum{};
        sum.total_fselems = 4;
        sum.total_namelen = 16;
        sum.memsize = static_cast<uint32_t>(image.size());
        sum.membuf = image.data();
        init_shmbe(&sum);
        std::FILE* in = std::fopen(path.c_str(), "r");
        const bool loaded = orvane::permmap::load_data_file(&sum, in, sink);
        std::fclose(in);
        if (loaded)
            state.SkipWithError("a long name was accepted");
    }
    std::fclose(sink);
    std::remove(path.c_str());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(RefuseLongName)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity();

int accept_number(void*, const char*, size_t) { return 1; }
int accept_string(void*, const unsigned char*, size_t) { return 1; }
int accept_event(void*) { return 1; }
int accept_key(void*, const unsigned char*, size_t) { return 1; }

void YajlAlone(benchmark::State& state)
{
    static const yajl_callbacks callbacks = {nullptr,      nullptr,       nullptr,      nullptr,
                                             accept_number, accept_string, accept_event, accept_key,
                                             accept_event, accept_event,  accept_event};
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const std::string path = write_long_name_file(bytes);
    std::vector<unsigned char> buf(64 * 1024);
    for (auto _ : state) {
        yajl_handle h = yajl_alloc(&callbacks, nullptr, nullptr);
        std::FILE* in = std::fopen(path.c_str(), "r");
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
            yajl_parse(h, buf.data(), n);
        yajl_complete_parse(h);
        std::fclose(in);
        yajl_free(h);
    }
    std::remove(path.c_str());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(YajlAlone)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
