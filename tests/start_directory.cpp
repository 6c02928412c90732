// Windows test build: starts the program in the folder that
// MEASCONV_TEST_START_DIRECTORY names, as given, before main runs, so that
// the end-to-end suite can start it in folders no shell enters, such as
// a "\\?\unix\..." path that Wine's command interpreter treats as Windows
// treats a network folder. MEASCONV_TEST_COMSPEC, where set, takes the
// place of COMSPEC, which Wine sets from its registry whatever the caller
// gave; set and empty, it leaves the program without COMSPEC.

#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace {

bool enter_start_directory()
{
    const char* directory = std::getenv("MEASCONV_TEST_START_DIRECTORY");
    if (directory == nullptr)
        return false;
    wchar_t wide[MAX_PATH];
    return MultiByteToWideChar(CP_ACP, 0, directory, -1, wide, MAX_PATH) > 0 &&
           SetCurrentDirectoryW(wide) != 0;
}

char comspec_setting[MAX_PATH + 8];

bool set_comspec()
{
    const char* comspec = std::getenv("MEASCONV_TEST_COMSPEC");
    if (comspec == nullptr)
        return false;
    if (*comspec == '\0')
        return SetEnvironmentVariableW(L"COMSPEC", nullptr) != 0;
    (void)std::snprintf(comspec_setting, sizeof comspec_setting, "COMSPEC=%s", comspec);
    return _putenv(comspec_setting) == 0;
}

const bool entered = enter_start_directory();
const bool comspec_set = set_comspec();

} // namespace
