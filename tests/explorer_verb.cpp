// Windows test helper: runs the command of an Explorer entry as Explorer
// does. In MEASCONV_TEST_VERB_COMMAND, %V and %1 become the folder that
// MEASCONV_TEST_VERB_FOLDER names, and the line goes to CreateProcessW as it
// is. With MEASCONV_TEST_VERB_BACKGROUND set, as for the entry on the empty
// space inside an open folder, it runs in that folder too. Waits for it and
// returns its exit status.

#include <cstdlib>
#include <cwchar>

#include <windows.h>

namespace {

constexpr std::size_t LINE_SIZE = 32768;

wchar_t command_line[LINE_SIZE];

bool substitute(const wchar_t* command, const wchar_t* folder)
{
    std::size_t written = 0;
    const std::size_t folder_length = std::wcslen(folder);
    for (const wchar_t* c = command; *c != L'\0'; ++c) {
        const bool placeholder = c[0] == L'%' && (c[1] == L'V' || c[1] == L'1');
        const std::size_t length = placeholder ? folder_length : 1;
        if (written + length >= LINE_SIZE)
            return false;
        std::wmemcpy(command_line + written, placeholder ? folder : c, length);
        written += length;
        c += placeholder ? 1 : 0;
    }
    command_line[written] = L'\0';
    return true;
}

} // namespace

int main()
{
    const wchar_t* command = _wgetenv(L"MEASCONV_TEST_VERB_COMMAND");
    const wchar_t* folder = _wgetenv(L"MEASCONV_TEST_VERB_FOLDER");
    if (command == nullptr || folder == nullptr || !substitute(command, folder))
        return 100;
    const bool background = _wgetenv(L"MEASCONV_TEST_VERB_BACKGROUND") != nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr,
                       background ? folder : nullptr, &startup, &process) == 0)
        return 101;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 102;
    (void)GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
