/* havrel: the reader library of zavozer.
 *
 * One handle (havrel_db) owns up to three read-only data files: the threat
 * file, the overlay file and the prevalence file. The library reads each
 * into memory of its own (or maps it, with HAVREL_OPEN_MAP_FILES), validates
 * it completely and publishes them together as an immutable snapshot. Readers
 * pin the current snapshot through a per-thread slot (havrel_reader) without
 * taking any lock; a reload publishes a new snapshot and frees an old one once
 * no reader can still hold it.
 *
 * Conventions:
 * - Operations return an int status: HAVREL_OK (0) or a negative HAVREL_E_*.
 * - Output records are zeroed before they are filled.
 * - An operation that can explain a failure takes a caller buffer and its
 *   size; the message is truncated to the buffer and always terminated, and
 *   names the file first. A NULL buffer or a size of 0 drops the message.
 * - Text handed out (feed names, tags, labels) points into a loaded file and
 *   stays valid only while the caller keeps the snapshot pinned.
 * - Release functions accept NULL and do nothing.
 * - Nothing here throws or takes a C++ type; the header is plain C. */
#ifndef HAVREL_H
#define HAVREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define HAVREL_OK 0
#define HAVREL_E_ARGUMENT (-1)
#define HAVREL_E_TOO_LONG (-2)
#define HAVREL_E_MISSING (-3)
#define HAVREL_E_LAYOUT (-4)
#define HAVREL_E_VERSION (-5)
#define HAVREL_E_CHECKSUM (-6)
#define HAVREL_E_NOMEM (-7)
#define HAVREL_E_OPEN (-8)

/* File bits, used by havrel_stats.loaded and the replaced bits of a reload. */
#define HAVREL_FILE_THRT 1u
#define HAVREL_FILE_OVERLAY 2u
#define HAVREL_FILE_PREV 4u

/* havrel_options.flags */
#define HAVREL_OPEN_SKIP_PRIVATE \
  1u /* stored; read back by havrel_skip_private */
#define HAVREL_OPEN_KEEP_ON_ERROR \
  2u /* keep the handle when the first load fails */
/* Serve the data files from a shared read-only mapping instead of a private
 * copy in anonymous memory: no second copy of a file during its reload, but
 * a file changed in place while loaded changes (or crashes) the readers, so
 * files must only ever be replaced by rename. Without it a loaded file is
 * read once and closed, and nothing done to the file reaches the readers. */
#define HAVREL_OPEN_MAP_FILES 4u

/* Longest value the library looks up, in bytes. */
#define HAVREL_MAX_VALUE 4096u

/* havrel_value.kind and havrel_result.kind */
#define HAVREL_KIND_TEXT 0u
#define HAVREL_KIND_IPV4 1u
#define HAVREL_KIND_IPV6 2u

/* havrel_result.flags */
#define HAVREL_HIT_LISTED 0x01u
#define HAVREL_HIT_PRIVATE 0x02u
#define HAVREL_HIT_SUPPRESSED 0x04u
#define HAVREL_HIT_ALLOWED 0x08u
#define HAVREL_HIT_REMOVED 0x10u
#define HAVREL_HIT_OVERLAY 0x20u
#define HAVREL_HIT_RECORD 0x40u

typedef struct havrel_db havrel_db;             /* opaque */
typedef struct havrel_snapshot havrel_snapshot; /* opaque, immutable */
typedef struct havrel_reader havrel_reader;     /* opaque, one per thread */

typedef struct havrel_options {
  uint64_t struct_size;     /* sizeof(havrel_options); at least 36 */
  const char* thrt_path;    /* NULL or "" = no threat file */
  const char* overlay_path; /* NULL or "" = no overlay file */
  const char* prev_path;    /* NULL or "" = no prevalence file */
  uint32_t flags;           /* HAVREL_OPEN_* */
} havrel_options;

/* Statistics of one snapshot; every field of an absent file is 0. */
typedef struct havrel_stats {
  uint32_t loaded; /* HAVREL_FILE_* bits of the files present */
  uint32_t thrt_format;
  uint32_t thrt_ipv4_ranges;
  uint32_t thrt_ipv6_ranges;
  uint32_t thrt_hash_slots;
  uint32_t thrt_feeds;
  int64_t thrt_mtime; /* seconds, from the file when it was loaded */
  uint32_t overlay_entries;
  int64_t overlay_mtime;
  uint32_t prev_entries;
  uint32_t prev_reporting_edges;
  int64_t prev_mtime;
  uint64_t generation;
} havrel_stats;

/* One loaded file of a snapshot, as havrel_get_file_info gives it. */
typedef struct havrel_file_info {
  uint64_t struct_size; /* sizeof(havrel_file_info); set by the caller */
  uint64_t size_bytes;
  int64_t mtime;     /* seconds, from the file when it was loaded */
  int64_t loaded_at; /* wall-clock seconds when this version was loaded */
  uint64_t load_ns;  /* how long its load took */
  /* What the file holds, for comparing copies: the CRC32C that the format
   * stores (threat header, overlay trailer), or for a format without one
   * (prevalence) the CRC32C of the whole file, computed during the load. */
  uint32_t content_crc32c;
  uint32_t content_stored; /* 1 stored in the file, 0 computed at load */
} havrel_file_info;

/* Outcomes of the loads of one configured file since the handle opened
 * (the first load included); written by loads, read without a lock. */
typedef struct havrel_load_counts {
  uint64_t struct_size; /* sizeof(havrel_load_counts); set by the caller */
  uint64_t loaded;      /* a new version loaded and published */
  uint64_t unchanged;   /* found as it was loaded, left alone */
  uint64_t failed;      /* could not be loaded; the previous version stays */
  int64_t last_failure; /* wall-clock seconds of the last failure, or 0 */
  int32_t last_status;  /* status of the last attempt (HAVREL_OK or not) */
  uint32_t configured;  /* 1 when the handle has a path for this file */
} havrel_load_counts;

/* The parse record of one value. */
typedef struct havrel_value {
  uint8_t kind;      /* HAVREL_KIND_* */
  uint8_t key_valid; /* 1 when key holds the CRC32C of the value's text */
  uint32_t ipv4;     /* first octet in the most significant byte */
  uint8_t ipv6[16];  /* network byte order */
  uint64_t key;      /* CRC32C in the low 32 bits, high 32 bits zero */
} havrel_value;

/* What one lookup found. The three text pointers point into the snapshot's
 * loaded files, hold exactly their length in bytes (no NUL) and are valid
 * only while the snapshot stays pinned. */
typedef struct havrel_result {
  uint8_t kind;
  uint8_t flags;        /* HAVREL_HIT_* */
  uint8_t record_flags; /* bit 0 threat part, bit 1 restricted part */
  uint8_t confidence;
  uint8_t restricted_confidence;
  uint8_t tlp; /* 1 clear, 2 green, 4 amber, 8 red */
  uint16_t categories;
  uint64_t feeds; /* record feeds AND the file's feed_mask */
  uint8_t overlay_flags;
  uint8_t overlay_confidence;
  uint16_t overlay_categories;
  uint32_t tags_len;
  const char* tags;
  const char* labels;
  const char* overlay_tags;
  uint32_t labels_len;
  uint32_t overlay_tags_len;
} havrel_result;

/* One input of havrel_lookup_batch; the bytes need no terminator. */
typedef struct havrel_lookup_item {
  const char* value;
  size_t length;
} havrel_lookup_item;

/* Several results folded together by havrel_result_merge; zero it first. */
typedef struct havrel_summary {
  uint8_t listed;
  uint8_t allowed;
  uint8_t confidence; /* the highest seen */
  uint8_t part_flags;
  uint8_t tlp;
  uint16_t categories;
  uint64_t feeds;
} havrel_summary;

typedef struct havrel_prevalence_result {
  uint32_t count;
  uint16_t edges;
  uint16_t sources;
} havrel_prevalence_result;

/* "ok", "invalid argument", ...; "unknown status" outside -8..0. */
const char* havrel_strerror(int status);

/* The library's version text, "1.3.0". */
const char* havrel_version(void);

/* Opens a handle and loads the configured files. On success *out is the new
 * handle, owned by the caller until havrel_close. When the first load fails,
 * the handle is returned anyway (with whatever did load, and the first
 * failure's status) only if HAVREL_OPEN_KEEP_ON_ERROR is set; otherwise, and
 * always on HAVREL_E_NOMEM, *out is NULL. */
int havrel_open(havrel_db** out, const havrel_options* options, char* msg,
                size_t msg_size);

/* Reloads the files whose identity (device, inode, size, mtime) changed and
 * publishes a new snapshot when something was replaced. *replaced (may be
 * NULL) receives the HAVREL_FILE_* bits of the files published by this call.
 * Only the first failure reports its message and status; a failed file keeps
 * its previous version in service. Serialised with other reloads. */
int havrel_reload(havrel_db* db, uint32_t* replaced, char* msg,
                  size_t msg_size);

/* Frees everything, including reader slots still registered. No other thread
 * may use the handle or its readers any more. */
void havrel_close(havrel_db* db);

/* Fills *out from a pinned snapshot (NULL snapshot: all zero). No lock. */
void havrel_get_stats(const havrel_snapshot* snapshot, havrel_stats* out);

/* Fills *out for the file `file` (one HAVREL_FILE_* bit) of a pinned
 * snapshot. 1 when the snapshot holds that file, 0 when it does not (*out
 * zeroed but for struct_size), HAVREL_E_ARGUMENT for a bad bit or record.
 * No lock. */
int havrel_get_file_info(const havrel_snapshot* snapshot, uint32_t file,
                         havrel_file_info* out);

/* Fills *out with the load outcomes of `file` (one HAVREL_FILE_* bit).
 * HAVREL_OK, or HAVREL_E_ARGUMENT for a bad handle, bit or record. Never
 * waits for a reload in progress. */
int havrel_get_load_counts(const havrel_db* db, uint32_t file,
                           havrel_load_counts* out);

/* 1 when the handle was opened with HAVREL_OPEN_SKIP_PRIVATE, else 0. */
int havrel_skip_private(const havrel_db* db);

/* Registers a reader slot for one thread (NULL on failure). */
havrel_reader* havrel_reader_new(havrel_db* db);

/* Pins the current snapshot and returns it; it stays valid until the same
 * slot leaves (or enters again). Lock-free and wait-free. */
const havrel_snapshot* havrel_reader_enter(havrel_reader* reader);

/* Unpins; does not reclaim anything. */
void havrel_reader_leave(havrel_reader* reader);

/* Unregisters and frees the slot, reclaiming what it held back. */
void havrel_reader_free(havrel_reader* reader);

/* Frees retired snapshots that no pinned reader can hold any more. */
void havrel_reclaim(havrel_db* db);

/* Name of feed `index` of the snapshot's threat file, NUL-terminated, or
 * NULL. Valid while the snapshot stays pinned. */
const char* havrel_feed_name(const havrel_snapshot* snapshot, uint32_t index);

/* Classifies a value as strict IPv4, IPv6 or text (with its CRC32C key).
 * HAVREL_E_ARGUMENT for NULL, empty or NUL-holding values, HAVREL_E_TOO_LONG
 * above HAVREL_MAX_VALUE bytes. Thread-safe, allocates nothing. */
int havrel_parse_value(const char* value, size_t length, havrel_value* out);

/* Looks one value up in a pinned snapshot (which may be NULL). Returns 1 when
 * the value matched, 0 when it did not, or the parse failure status with a
 * zeroed result; HAVREL_E_ARGUMENT with nothing written for a NULL result. */
int havrel_lookup(const havrel_snapshot* snapshot, int skip_private,
                  const char* value, size_t length, havrel_result* out);

/* Looks count values up; element i of results and statuses (which may be
 * NULL) answers items[i] exactly as havrel_lookup would. Returns the number
 * of statuses that are 1. Allocates nothing. */
uint64_t havrel_lookup_batch(const havrel_snapshot* snapshot, int skip_private,
                             const havrel_lookup_item* items, size_t count,
                             havrel_result* results, int* statuses);

/* Folds one result into a summary. */
void havrel_result_merge(havrel_summary* summary, const havrel_result* result);

/* Sighting counts of a value: -1 bad argument, -2 value too long, 0 no
 * prevalence data in the snapshot, 1 answered (all zeros when absent). */
int havrel_prevalence(const havrel_snapshot* snapshot, const char* value,
                      size_t length, havrel_prevalence_result* out);

/* havrel_prevalence for count values: results[i] and statuses[i] (statuses
 * may be NULL) are exactly what it gives for items[i]. Hashes a chunk of
 * values and asks for their slots together, so that the cache misses
 * overlap. Allocates nothing. */
void havrel_prevalence_batch(const havrel_snapshot* snapshot,
                             const havrel_lookup_item* items, size_t count,
                             havrel_prevalence_result* results, int* statuses);

/* The prevalence file's reporting-edge count, or 0. */
uint32_t havrel_prev_reporting_edges(const havrel_snapshot* snapshot);

#ifdef __cplusplus
}
#endif

#endif /* HAVREL_H */
