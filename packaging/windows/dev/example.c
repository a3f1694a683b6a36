/* example.c: gives one font a gasp table through gaspall.dll, as
   "gaspall -- FONT" does, and prints what became of it.

   MinGW-w64:  gcc -municode -o example.exe example.c -L. -lgaspall
   MSVC:       cl example.c gaspall.lib

   Run it with gaspall.dll beside example.exe:
       example.exe "C:\Fonts\My Font.ttf"

   The library takes paths as UTF-8: the font's name comes from the wide
   (UTF-16) command line through wmain and is converted with
   WideCharToMultiByte(CP_UTF8, ...), so that any name Windows holds works. */
#define GASPALL_SHARED /* the calls come from gaspall.dll */
#include "gaspall.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  static const char* const verdicts[] = {"done", "already right", "kept",
                                         "would change", "failed", "skipped"};
  gaspall_result result;
  char* path;
  int size;
  int status;

  if (argc != 2) {
    fprintf(stderr, "usage: example FONT\n");
    return 2;
  }
  size = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, NULL, 0, NULL, NULL);
  path = size > 0 ? (char*)malloc((size_t)size) : NULL;
  if (path == NULL || WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, path, size,
                                          NULL, NULL) != size) {
    fprintf(stderr, "example: the name cannot be converted to UTF-8\n");
    free(path);
    return 2;
  }

  gaspall_result_init(&result);
  /* NULL options: the plain edit, a version 0 table with one range. */
  status = gaspall_rewrite_file(path, NULL, &result);
  if (status == GASPALL_WRONG_CALL) {
    printf("wrong call: %s\n", result.failure_message);
  } else if (status == GASPALL_FONT_FAILED) {
    /* failure_location is an offset into gaspall.dll: gaspall-lines.txt
       gives its source line (findstr /b dll: and the offset but its last
       digit). */
    printf("failed: %s (code %d)%s%s at dll:%08X\n", result.failure_message,
           result.failure_code, result.failure_reason[0] ? " " : "",
           result.failure_reason, (unsigned)result.failure_location);
  } else {
    printf("%s\n", verdicts[result.verdict]);
  }
  if (result.backup != NULL) printf("the original: %s\n", result.backup);
  gaspall_result_free(&result);
  free(path);
  return status;
}
