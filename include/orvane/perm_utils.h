/*
 * Building, searching and printing permission map images.
 *
 * Builders append folders, names, child lists and ACLs to an image whose
 * header is already laid out; they never write outside the section they
 * append to, and answer SHM_MEMBE_ERR_NOMEM when the section (or a child
 * list) has no room left. Readers check every element they reach (signature
 * and section bounds) and answer SHM_MEMBE_ERR_MAP_CORRUPTION for a damaged
 * image instead of stopping the process: they run inside Samba workers.
 *
 * A reader trusts the header's section table only after checking that the
 * sections are contiguous; the caller guarantees that the memory it passes
 * holds at least as many bytes as that table describes (the map slot and the
 * map file readers check this before handing an image on).
 */
#ifndef ORVANE_PERM_UTILS_H
#define ORVANE_PERM_UTILS_H

#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"
#include "orvane/orvane_stack.h"
#include "orvane/permmap_image.h"

ORVANE_EXTERN_C_BEGIN

/* One component of a split path. */
typedef struct path_elems {
    uint32_t len;      /* bytes of the component */
    uint32_t index;    /* position in the path, the root component counting as 0 */
    uint32_t hashval;  /* permbe_fname_hash of the component */
    char *name_elem;   /* NUL-terminated copy, owned */
} path_elems_t;

typedef struct path_array {
    uint32_t num_elems;
    path_elems_t **elems; /* owned array of owned components */
} path_array_t;

/* Build context, one per map load. */
typedef struct memsummary_s {
    orvane_stack_head_t sth;
    char mapname[MAXMAP_NAMELEN];
    char *perm_map_name_size;
    char *perm_map_name_data;
    char version[MAXMAP_VERSION_NAMELEN];
    uint32_t generationnum;
    int64_t timestamp;
    uint32_t total_fselems;
    uint32_t total_aces;
    uint32_t total_namelen;
    uint32_t fselem_offset;
    uint32_t nameelem_offset;
    uint32_t acl_offset;
    uint32_t list_offset;
    uint32_t memsize;
    void *membuf;
} memsummary_t;

typedef enum e_stelem_type {
    STELEM_TYPE_FSELEM = 0,
    STELEM_TYPE_NAMEELEM = 1,
    STELEM_TYPE_ACLELEM = 2,
    STELEM_TYPE_LISTELEM = 3,
    STELEM_TYPE_INVALID = 4,
} e_stelem_type;

/* Loader stack element. */
typedef struct jsonstack {
    oneway_list_elem_t links;
    uint32_t state;
    e_stelem_type stetype;
    uint32_t jsonoffset; /* fs-section offset of the folder this state belongs to */
    void *data;          /* the orvane_acl_t being filled when stetype is STELEM_TYPE_ACLELEM */
} jsonstack_t;

/* Building an image. */
ORVANE_API e_membe_shm_err create_fselem(memsummary_t *msum, jsonstack_t *stelem,
                                         uint32_t parent_offset) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err create_nameelem(memsummary_t *sum, unsigned int namelen, const char *name,
                                           jsonstack_t *stelem) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err create_child_list(memsummary_t *sum, unsigned int numchildren,
                                             jsonstack_t *stelem) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err add_to_parentlist(memsummary_t *sum, jsonstack_t *child_stelem,
                                             uint32_t parent_offset) ORVANE_NOEXCEPT;

/* In-process ACLs. */
ORVANE_API e_membe_shm_err create_empty_acl(orvane_acl_t **eacl) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err add_ace_to_acl(orvane_acl_t *acl, e_ace_type_t type, uid_t id) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err add_ace_mask(orvane_acl_t *acl, e_ace_type_t type, uid_t id,
                                        unsigned int mask) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err set_inheritance_flag(orvane_acl_t *acl, unsigned int inheritance) ORVANE_NOEXCEPT;
/* Frees the entries; the ACL object itself stays with the caller. */
ORVANE_API void free_orvane_acl(orvane_acl_t *acl) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err ACL_2_membuf(orvane_acl_t *acl, beacl_t **bacl, unsigned int *size) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err membuf_2_ACL(const beacl_t *bacl, unsigned int version, unsigned int inheritance,
                                        orvane_acl_t **acl) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err get_bacl_fromfselem(const void *perm_map, uint32_t offset,
                                               const beacl_t **beacl) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err get_orvaneacl_fromfselemoffset(const void *perm_map, uint32_t offset,
                                                          orvane_acl_t **eacl) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err get_nonempty_orvaneacl_fromfselemoffset(const void *perm_map, uint32_t offset,
                                                                   orvane_acl_t **eacl) ORVANE_NOEXCEPT;

/* Names and paths. */
ORVANE_API unsigned int permbe_fname_hash(const char *fname, int len) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err process_namecomponent_4hash(unsigned int *namelen, const char *name) ORVANE_NOEXCEPT;
ORVANE_API void get_path_elem_smb4(const char *path, unsigned int len, path_array_t **array) ORVANE_NOEXCEPT;
ORVANE_API void cleanup_path_array_smb4(path_array_t **array) ORVANE_NOEXCEPT;
/* The tools' variant: returns the array instead of storing it, and its
 * cleanup leaves the path array itself to the caller. */
ORVANE_API path_array_t *get_path_elem(const char *path, unsigned int len) ORVANE_NOEXCEPT;
ORVANE_API void cleanup_path_array(path_array_t *array) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err find_fselem_fromname(const void *perm_map, const path_array_t *path,
                                                uint32_t *offset) ORVANE_NOEXCEPT;

/* Diagnostics on standard output. */
ORVANE_API void print_bacl(const beacl_t *acl) ORVANE_NOEXCEPT;
ORVANE_API void print_acl(const orvane_acl_t *acl) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_PERM_UTILS_H */
