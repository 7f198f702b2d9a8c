/*
 * The permission map image: one contiguous, packed, little-endian block that
 * holds the share's folder tree with one ACL per folder.
 *
 * The same bytes live in a shared-memory slot, in the map file and in a
 * tool's private memory, so every link is a 32-bit offset and never a
 * pointer. The image is a 176-byte header followed by four sections, each
 * filled from its start by bump allocation:
 *
 *   header | fs elements (24 x F) | names (12 x F + N) | ACLs (8 x F + 12 x A)
 *          | child lists (16 x F)
 *
 * Offsets stored in elements are relative to their section; section starts
 * in the header are absolute. Elements are packed, so their fields may lie at
 * odd addresses; every structure here has alignment 1 and is read in place.
 */
#ifndef ORVANE_PERMMAP_IMAGE_H
#define ORVANE_PERMMAP_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"
#include "orvane/orvane_stack.h"

ORVANE_EXTERN_C_BEGIN

/* Signatures and constants. */
#define ORVANE_BE_HEADER_SIGNATURE 0x1EA78EAFu
#define FSELEMSIG 0x67896789u
#define NAMESIG 0xABCDABCDu
#define ACLSIG 0xCDEFCDEFu
#define LISTSIG 0x789A789Au
#define FSELEM_ROOT_OFFSET2 0xFFFFFFFEu /* parent_offset of the finished root */
#define FSELEM_ROOT_OFFSET 0xFFFFFFFFu  /* parent_offset of the root while it is built */
#define MAXMAP_NAMELEN 32
#define MAXMAP_VERSION_NAMELEN 36
#define ORVANE_ACL_VERSION 0

#define FSELEM_FLAG_ROOT 0x1u
#define FSELEM_FLAG_NOCHILDREN 0x2u

/* Fixed sizes of the layout. */
#define ORVANE_BE_HEADER_SIZE 176u
#define FSELEM_SIZE 24u
#define NAMEELEM_HEAD_SIZE 12u
#define BEACL_HEAD_SIZE 8u
#define BEACE_SIZE 12u
#define CHILD_LIST_HEAD_SIZE 12u

typedef struct __attribute__((packed)) orvane_be_header {
    char mapname[MAXMAP_NAMELEN];
    char version[MAXMAP_VERSION_NAMELEN];
    char nextmap[32];
    uint32_t generationnum;
    int64_t timestamp;
    uint32_t total_fselems;
    uint32_t total_aces;
    uint32_t total_lists;
    uint32_t fselem_offset;
    uint32_t fselem_size;
    uint32_t next_free_fselem;
    uint32_t nameelem_offset;
    uint32_t nameelem_size;
    uint32_t next_free_nameelem;
    uint32_t acl_offset;
    uint32_t acl_size;
    uint32_t next_free_acl;
    uint32_t list_offset;
    uint32_t list_size;
    uint32_t next_free_list;
    uint32_t signature;
    unsigned char be_buffer[];
} orvane_be_header_t;

typedef struct __attribute__((packed)) fs_elem_s {
    uint32_t signature;
    uint32_t parent_offset;
    uint32_t name_elem_offset;
    uint32_t clist_offset;
    uint32_t acl_offset;
    uint32_t flags;
} fs_elem_t;

typedef struct __attribute__((packed)) name_elem_s {
    uint16_t name_len;
    uint8_t reserved[2];
    uint32_t signature;
    uint32_t hashval;
    char name[]; /* name_len bytes followed by a NUL */
} name_elem_t;

enum idtype {
    IDTYPE_UID = 1,
    IDTYPE_GID = 2,
};

typedef struct __attribute__((packed)) beace_s {
    uint32_t idtype; /* enum idtype */
    uint32_t id;
    uint16_t perm_mask;
    uint8_t reserved[2];
} beace_t;

typedef struct __attribute__((packed)) beacl_s {
    uint32_t signature;
    uint32_t num_aces;
    beace_t aces[];
} beacl_t;

typedef struct __attribute__((packed)) child_list_s {
    uint32_t signature;
    uint32_t num_children;
    uint32_t next_index;
    uint32_t children_offsets[];
} child_list_t;

#define OV_LAYOUT_CHECK(type, field, off) \
    ORVANE_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must lie at " #off)

OV_LAYOUT_CHECK(orvane_be_header_t, mapname, 0);
OV_LAYOUT_CHECK(orvane_be_header_t, version, 32);
OV_LAYOUT_CHECK(orvane_be_header_t, nextmap, 68);
OV_LAYOUT_CHECK(orvane_be_header_t, generationnum, 100);
OV_LAYOUT_CHECK(orvane_be_header_t, timestamp, 104);
OV_LAYOUT_CHECK(orvane_be_header_t, total_fselems, 112);
OV_LAYOUT_CHECK(orvane_be_header_t, total_aces, 116);
OV_LAYOUT_CHECK(orvane_be_header_t, total_lists, 120);
OV_LAYOUT_CHECK(orvane_be_header_t, fselem_offset, 124);
OV_LAYOUT_CHECK(orvane_be_header_t, fselem_size, 128);
OV_LAYOUT_CHECK(orvane_be_header_t, next_free_fselem, 132);
OV_LAYOUT_CHECK(orvane_be_header_t, nameelem_offset, 136);
OV_LAYOUT_CHECK(orvane_be_header_t, nameelem_size, 140);
OV_LAYOUT_CHECK(orvane_be_header_t, next_free_nameelem, 144);
OV_LAYOUT_CHECK(orvane_be_header_t, acl_offset, 148);
OV_LAYOUT_CHECK(orvane_be_header_t, acl_size, 152);
OV_LAYOUT_CHECK(orvane_be_header_t, next_free_acl, 156);
OV_LAYOUT_CHECK(orvane_be_header_t, list_offset, 160);
OV_LAYOUT_CHECK(orvane_be_header_t, list_size, 164);
OV_LAYOUT_CHECK(orvane_be_header_t, next_free_list, 168);
OV_LAYOUT_CHECK(orvane_be_header_t, signature, 172);
OV_LAYOUT_CHECK(orvane_be_header_t, be_buffer, 176);
ORVANE_STATIC_ASSERT(sizeof(orvane_be_header_t) == ORVANE_BE_HEADER_SIZE, "header is 176 bytes");

OV_LAYOUT_CHECK(fs_elem_t, signature, 0);
OV_LAYOUT_CHECK(fs_elem_t, parent_offset, 4);
OV_LAYOUT_CHECK(fs_elem_t, name_elem_offset, 8);
OV_LAYOUT_CHECK(fs_elem_t, clist_offset, 12);
OV_LAYOUT_CHECK(fs_elem_t, acl_offset, 16);
OV_LAYOUT_CHECK(fs_elem_t, flags, 20);
ORVANE_STATIC_ASSERT(sizeof(fs_elem_t) == FSELEM_SIZE, "folder element is 24 bytes");

OV_LAYOUT_CHECK(name_elem_t, name_len, 0);
OV_LAYOUT_CHECK(name_elem_t, reserved, 2);
OV_LAYOUT_CHECK(name_elem_t, signature, 4);
OV_LAYOUT_CHECK(name_elem_t, hashval, 8);
OV_LAYOUT_CHECK(name_elem_t, name, 12);
ORVANE_STATIC_ASSERT(sizeof(name_elem_t) == NAMEELEM_HEAD_SIZE, "name element head is 12 bytes");

OV_LAYOUT_CHECK(beace_t, idtype, 0);
OV_LAYOUT_CHECK(beace_t, id, 4);
OV_LAYOUT_CHECK(beace_t, perm_mask, 8);
OV_LAYOUT_CHECK(beace_t, reserved, 10);
ORVANE_STATIC_ASSERT(sizeof(beace_t) == BEACE_SIZE, "stored ACE is 12 bytes");

OV_LAYOUT_CHECK(beacl_t, signature, 0);
OV_LAYOUT_CHECK(beacl_t, num_aces, 4);
OV_LAYOUT_CHECK(beacl_t, aces, 8);
ORVANE_STATIC_ASSERT(sizeof(beacl_t) == BEACL_HEAD_SIZE, "stored ACL head is 8 bytes");

OV_LAYOUT_CHECK(child_list_t, signature, 0);
OV_LAYOUT_CHECK(child_list_t, num_children, 4);
OV_LAYOUT_CHECK(child_list_t, next_index, 8);
OV_LAYOUT_CHECK(child_list_t, children_offsets, 12);
ORVANE_STATIC_ASSERT(sizeof(child_list_t) == CHILD_LIST_HEAD_SIZE, "child list head is 12 bytes");

/* Permission mask bits, stored and in-process alike. */
#define ORVANE_PERM_MASK_NOPERM 0x00u
#define ORVANE_PERM_MASK_RDONLY 0x01u
#define ORVANE_PERM_MASK_WRITE 0x02u
#define ORVANE_PERM_MASK_RDWR 0x03u
#define ORVANE_PERM_MASK_DELETE 0x04u
#define ORVANE_PERM_MASK_RDWRDEL 0x07u
#define ORVANE_PERM_MASK_NAVIGATE 0x08u
#define ORVANE_PERM_MASK_VIEWER_ONLY 0x10u

/* In-process ACL, expanded from a stored one. The entry list runs from the
 * newest entry (the head) to the oldest. */
typedef enum e_ace_type {
    ACE_TYPE_MIN = 1,
    ACE_TYPE_USER = 1,
    ACE_TYPE_GROUP = 2,
    ACE_TYPE_ALL = 3,
    ACE_TYPE_UNDEF = 4,
    ACE_TYPE_MAX = 4,
} e_ace_type_t;

#define ORVANE_ACE_EXPLICIT 0u
#define ORVANE_ACE_INHERITED 1u

struct orvane_acl_V0_s;

typedef struct orvane_ace_s {
    oneway_list_elem_t ace_list;
    uint32_t version;
    uint32_t ace_type; /* ORVANE_ACE_EXPLICIT or ORVANE_ACE_INHERITED */
    e_ace_type_t trustee_type;
    union {
        uid_t uid;
        gid_t gid;
    } trustee;
    uint32_t perm_mask;
    struct orvane_acl_V0_s *acl;
} orvane_ace_t;

typedef struct orvane_acl_V0_s {
    uint32_t version;
    uint32_t num_aces;
    oneway_list_head_t ace_list_head;
} orvane_acl_t;

/* Result codes of the permission map functions. */
typedef enum membe_shm_err {
    SHM_MEMBE_OK = 0,
    SHM_MEMBE_ERR_NOMEM = 1,
    SHM_MEMBE_ERR_LISTERR = 2,
    SHM_MEMBE_ERR_BADARGS = 3,
    SHM_MEMBE_ERR_STATE_MISMATCH = 4,
    SHM_MEMBE_ERR_VERSION_MISMATCH = 5,
    SHM_MEMBE_ERR_BAD_ACL = 6,
    SHM_MEMBE_ERR_NOPERM_SIZE_FILE = 7,
    SHM_MEMBE_ERR_NOPERM_FILE = 8,
    SHM_MEMBE_ERR_NOCACHE_FILE = 9,
    SHM_MEMBE_ERR_MAP_CORRUPTION = 10,
    SHM_MEMBE_ERR_PERMMAP_WRERR = 11,
    SHM_MEMBE_ERR_PERMMAP_RDERR = 12,
    SHM_MEMBE_ERR_PERMMAP_BUFFER2SMALL = 13,
    SHM_MEMBE_OK_NAMEREMAPPED = 14,
} e_membe_shm_err;

ORVANE_EXTERN_C_END

#endif /* ORVANE_PERMMAP_IMAGE_H */
