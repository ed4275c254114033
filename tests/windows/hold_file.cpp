// A stand-in for a running game that holds one of its files: opens PATH as a game does (others may
// read it, not replace or delete it), writes "held" to the file MARKER once it holds it, and keeps
// it until SECONDS have passed or the process is ended.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    HANDLE held =
        CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    HANDLE marker = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    WriteFile(marker, "held", 4, &wrote, nullptr);
    CloseHandle(marker);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) * 1000);
    CloseHandle(held);
    return 0;
}
