/*
 * gaspall: give TrueType and OpenType fonts a gasp table.
 *
 * The library behind the gaspall program, callable from C. It rewrites a
 * font file, or every font of a collection, in place so that it carries a
 * gasp table, keeping every other table byte for byte and the original
 * beside it under a backup name (FONT.$00, FONT.$01, ...). Or it makes the
 * new font's bytes from a font's bytes in memory, touching no file.
 *
 * Both entry points follow the rules of the program's option runs: the font
 * is read whole and judged before anything is moved; a font that already
 * has the table asked for (and, where the options write them, right head
 * checksums) is left alone; nothing moves unless the new font is ready.
 * Every failure is a returned value; nothing is printed, no signal
 * disposition, standard stream or other process-wide state is changed, and
 * calls on different files from different threads are safe.
 *
 * A host program that wants "Disk full" rather than a SIGXFSZ signal when a
 * file-size limit (ulimit -f) is met should ignore SIGXFSZ itself.
 *
 * Paths are UTF-8 on every platform: the `path` and `output` given, and the
 * `backup` returned. On Windows the library turns them into UTF-16 for
 * Windows' own calls, so any name Windows holds can be given; a program
 * with a wide (UTF-16) name converts it with WideCharToMultiByte(CP_UTF8,
 * ...), not to the ANSI code page, and a path that is not UTF-8 fails there
 * with failure_code 123 (a name that Windows does not accept).
 */
#ifndef GASPALL_H_
#define GASPALL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(GASPALL_SHARED_BUILD)
#define GASPALL_API __declspec(dllexport)
#elif defined(_WIN32) && defined(GASPALL_SHARED)
#define GASPALL_API __declspec(dllimport)
#elif defined(__GNUC__)
#define GASPALL_API __attribute__((visibility("default")))
#else
#define GASPALL_API
#endif

/* What a run is asked for. Fill it with gaspall_options_init, then set the
   fields wanted. `size` comes first so that later versions can add fields
   at the end and still take this one. */
typedef struct gaspall_options {
  size_t size;          /* sizeof(gaspall_options), set by gaspall_options_init */
  int symmetric;        /* install version 1, one range: 65535 ppem, flags 0x000F */
  const char* ranges;   /* NULL, or install exactly "PPEM:FLAGS[,PPEM:FLAGS...]":
                           at most 65535 ranges, as many as a gasp table holds */
  int keep_existing;    /* a font (or collection member) with a gasp table keeps it */
  int check;            /* change nothing: judge only */
  int no_backup;        /* remove the backup once the new font is named and on disk */
  /* Fields added in version 2; a caller whose `size` ends before them gets
     their defaults. */
  int auto_table;       /* each font's table from its hinting: instructed TrueType
                           outlines version 1, 65535:0x000F (a version 1 table of
                           several ranges kept); uninstructed ones version 1,
                           65535:unhinted_flags; CFF and CFF2 fonts left alone.
                           (C has no field named auto: it is a keyword.) */
  int unhinted_flags;   /* with auto_table, the flags for uninstructed fonts, 0 to
                           0x000F; 0x000A from gaspall_options_init, and any
                           other value without auto_table is wrong options */
  int drop_dsig;        /* remove each font's DSIG table (a collection's signature) */
  const char* output;   /* NULL, or write the new font to this path (replacing what
                           is there) and leave the font untouched, with no backup;
                           not with check or no_backup */
} gaspall_options;

/* Fills `options` with the plain edit (version 0, one range up to 65535 ppem
   with flags 0x0003) and its size. NULL does nothing. */
GASPALL_API void gaspall_options_init(gaspall_options* options);

/* What gaspall_rewrite_file and gaspall_transform return. */
enum {
  GASPALL_HANDLED = 0,      /* the font was handled: done, ok, kept or would change */
  GASPALL_FONT_FAILED = 1,  /* the font failed: the result says why */
  GASPALL_WRONG_CALL = 2    /* wrong options, a NULL where a pointer is needed, or a
                               result that gaspall_result_init did not fill: no font
                               read, nothing touched */
};

/* What became of a font. */
enum {
  GASPALL_DONE = 0,          /* rewritten */
  GASPALL_OK = 1,            /* already right: nothing moved or written */
  GASPALL_KEPT = 2,          /* keep_existing, and every font had a gasp table */
  GASPALL_WOULD_CHANGE = 3,  /* check: it would be rewritten */
  GASPALL_FAILED = 4,
  GASPALL_SKIPPED = 5        /* the program's lines only: a backup beside its font */
};

/* A font's hinting, as auto_table classifies it. */
enum {
  GASPALL_HINTING_UNKNOWN = -1,  /* not classified: no auto_table, or a failure */
  GASPALL_HINTING_INSTRUCTED = 0,
  GASPALL_HINTING_UNINSTRUCTED = 1,
  GASPALL_HINTING_CFF = 2
};

/* Whether something holds: unknown or not applicable, no, yes. */
enum { GASPALL_UNKNOWN = -1, GASPALL_NO = 0, GASPALL_YES = 1 };

/* One range of a gasp table. */
typedef struct gaspall_range {
  uint16_t ppem;   /* rangeMaxPPEM */
  uint16_t flags;  /* rangeGaspBehavior */
} gaspall_range;

/* A gasp table: none, damaged (its ranges do not fit its length), or its
   version and ranges. */
typedef struct gaspall_gasp {
  int present;
  int damaged;
  uint32_t length;        /* the table's length in bytes */
  uint16_t version;
  size_t range_count;
  gaspall_range* ranges;  /* range_count entries, owned by the result */
} gaspall_gasp;

/* One member of a collection. */
typedef struct gaspall_member {
  int verdict;              /* GASPALL_DONE ... */
  gaspall_gasp gasp_before;
  gaspall_gasp gasp_after;
  int head_checksum_before;  /* its head checksum as OpenType defines it: GASPALL_YES ... */
  int head_checksum_after;
  int hinting;               /* GASPALL_HINTING_... */
} gaspall_member;

/* What a call did, as copies the caller owns. Fill it with
   gaspall_result_init before the call, and release what the call put in it
   with gaspall_result_free. `size` comes first so that later versions can
   add fields at the end and still fill an older caller's result: a call
   writes only the bytes that the caller's `size` covers, and a field that
   the library does not know (the caller's gaspall.h is newer) keeps the 0
   that gaspall_result_init gave it, so every field added later reads 0 for
   "unknown" or "none". A result whose `size` is below this first layout
   with a size (0: gaspall_result_init was not called) is a wrong call: the
   call returns GASPALL_WRONG_CALL and writes nothing into it, having no way
   to know how much room it has. */
typedef struct gaspall_result {
  size_t size;                  /* sizeof(gaspall_result), set by gaspall_result_init */
  int verdict;                  /* GASPALL_DONE ... GASPALL_FAILED */
  int failure_code;             /* a file operation's code (2 to 5, 100 to 104, or the
                                   platform's, negated on Linux); 0 for none or for
                                   memory */
  int out_of_memory;            /* the failure was memory that could not be had */
  char failure_message[128];    /* "File not found", "Out of memory", what is wrong with
                                   the options, ...; "" for none */
  char failure_reason[128];     /* which check of the font's structure failed, a
                                   sentence with its full stop ("The table directory
                                   runs past the end."); "" for none */
  uint32_t failure_location;    /* where it was noticed: an offset into the library's
                                   image, for addr2line */
  char* backup;                 /* the backup's name as the path leads to it, while the
                                   backup exists (kept, or where a failure left the
                                   font), else NULL */
  int only_checksums;           /* would change, but every gasp table is right */
  int checksum_before;          /* a single font's words sum as OpenType asks: GASPALL_YES ... */
  int checksum_after;
  gaspall_gasp gasp_before;     /* a single font's first gasp table */
  gaspall_gasp gasp_after;
  int is_collection;
  size_t member_count;
  gaspall_member* members;      /* a collection's members, in order */
  int hinting;                  /* a single font's GASPALL_HINTING_...; a collection's
                                   when all its members share one, else UNKNOWN */
  int drops_dsig;               /* drop_dsig, and the font had a DSIG table (or a
                                   collection's signature) to remove */
  /* Later versions add their fields here. */
} gaspall_result;

/* Clears the `size` bytes at `result` and sets its `size`; NULL, or a size
   smaller than a size_t, does nothing. Call it as gaspall_result_init,
   which passes the size of the gaspall_result that the caller's gaspall.h
   declares: the library never writes more than that, whatever its own
   version. */
GASPALL_API void gaspall_result_init_sized(gaspall_result* result, size_t size);

/* Fills `result` (a gaspall_result*) for a call: all 0 and its size. */
#define gaspall_result_init(result) gaspall_result_init_sized((result), sizeof(gaspall_result))

/* Rewrites the font file at `path` in place with every guarantee of the
   program's runs: the font's folder is resolved once; the new font is
   written in full beside the font, with the original's access, and flushed
   to disk before the original gets its backup name (a second name where
   the file system has hard links, so that the new font then replaces the
   font in one rename); if the new font cannot be named, the backup is
   taken back and the font is unchanged. On a failure that leaves the font
   under its backup name, the result's `backup` names it. NULL options are the plain edit.
   Fills `result` (which may be NULL) and returns GASPALL_HANDLED;
   GASPALL_FONT_FAILED when the font failed (the result says why);
   GASPALL_WRONG_CALL when the options are wrong (the result's
   failure_message says what).

   A wrong call is wrong options too: `path` NULL, or more ranges than a
   gasp table holds, returns GASPALL_WRONG_CALL with its message and touches
   nothing; so does a result whose `size` is not set, which gets no
   message. */
GASPALL_API int gaspall_rewrite_file(const char* path, const gaspall_options* options,
                                     gaspall_result* result);

/* The new font made from the `size` bytes at `font`, with no file: `*out`
   (release it with gaspall_free) and `*out_size`. A font that is already
   right, and any font with options->check, gives no bytes (`*out` NULL) and
   its verdict in `result`. Returns GASPALL_HANDLED, GASPALL_FONT_FAILED or
   GASPALL_WRONG_CALL as gaspall_rewrite_file does.

   `font` may be NULL only when `size` is 0. `out` and `out_size` are needed
   unless options->check is set: a check makes no bytes, so either may then
   be NULL. `result` may be NULL. A NULL where a pointer is needed returns
   GASPALL_WRONG_CALL with its message and reads no font. Whichever of `out`
   and `out_size` is given is set first, to NULL and 0, whatever the call
   returns. */
GASPALL_API int gaspall_transform(const unsigned char* font, size_t size,
                                  const gaspall_options* options, unsigned char** out,
                                  size_t* out_size, gaspall_result* result);

/* Releases what a result holds and clears the fields its `size` covers,
   keeping the size, so that the result can be given to another call; NULL,
   or a result whose `size` is not set, does nothing. */
GASPALL_API void gaspall_result_free(gaspall_result* result);

/* Releases bytes from gaspall_transform; NULL is allowed. */
GASPALL_API void gaspall_free(void* bytes);

/* The release's version, "1.0". The shared library's soname counts the
   breaks of this header apart from it: libgaspall.so.2 is the first whose
   gaspall_result begins with its size. */
GASPALL_API const char* gaspall_version(void);

#ifdef __cplusplus
}
#endif

#endif /* GASPALL_H_ */
