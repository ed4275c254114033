/* A stand-in for a Windows program of the game client: it appends one line to ..\started.log
   holding its name, its working folder as Windows sees it and its arguments, then exits with
   EXIT_CODE. Built with mingw as Brelix.exe (NAME "game") and opensetup.exe (NAME "setup"). */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
    char folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return 90;
    FILE* log = fopen("..\\started.log", "a");
    if (log == NULL) return 91;
    fprintf(log, "%s %s %d", NAME, folder, argc - 1);
    for (int i = 1; i < argc; ++i) fprintf(log, " [%s]", argv[i]);
    fprintf(log, "\n");
    fclose(log);
    return EXIT_CODE;
}
