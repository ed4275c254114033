/* A stand-in for a Windows program of the game client: it appends one line to ..\started.log
   holding its name, its working folder as Windows sees it and its arguments, says so on its
   standard output and error, stays while a file ..\hold exists, then exits.
   Built as Brelix.exe, and with SETUP_TOOL as opensetup.exe, which exits with code 7. */
#include <stdio.h>
#include <windows.h>

#ifdef SETUP_TOOL
#define NAME "setup"
#define EXIT_CODE 7
#else
#define NAME "game"
#define EXIT_CODE 0
#endif

int main(int argc, char** argv) {
    char folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return 90;
    FILE* log = fopen("..\\started.log", "ab");
    if (log == NULL) return 91;
    fprintf(log, "%s %s %d", NAME, folder, argc - 1);
    for (int i = 1; i < argc; ++i) fprintf(log, " [%s]", argv[i]);
    fprintf(log, "\n");
    fclose(log);
    printf("%s: a line on standard output\n", NAME);
    fflush(stdout);
    fprintf(stderr, "%s: a line on standard error\n", NAME);
    while (GetFileAttributesA("..\\hold") != INVALID_FILE_ATTRIBUTES) Sleep(50);
    return EXIT_CODE;
}
