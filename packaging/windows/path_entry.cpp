// The installer's helper for PATH, which NSIS cannot edit whole: its
// strings hold 1024 characters, and a longer PATH would be cut.
//
//   path_entry add|remove user|system DIRECTORY
//
// add appends DIRECTORY to the user's or the system's PATH unless it is
// there already; remove takes out every entry that names it and leaves the
// rest as it was. Entries are compared as Windows compares names, without
// regard to case or a trailing backslash. A new console sees the change.

#include <cwchar>

#include <windows.h>

namespace {

constexpr DWORD PATH_SIZE = 32768 * 2;
constexpr const wchar_t* USER_KEY = L"Environment";
constexpr const wchar_t* SYSTEM_KEY = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

wchar_t path[PATH_SIZE];
wchar_t changed[PATH_SIZE];

std::size_t without_trailing_backslash(const wchar_t* entry, std::size_t length)
{
    return length > 0 && entry[length - 1] == L'\\' ? length - 1 : length;
}

bool names_directory(const wchar_t* entry, std::size_t length, const wchar_t* directory)
{
    const std::size_t entry_length = without_trailing_backslash(entry, length);
    const std::size_t directory_length = without_trailing_backslash(directory, std::wcslen(directory));
    return entry_length == directory_length &&
           CompareStringOrdinal(entry, static_cast<int>(entry_length), directory,
                                static_cast<int>(directory_length), TRUE) == CSTR_EQUAL;
}

// The length of the PATH entry that starts at entry: up to its ';' or the
// end of PATH.
std::size_t entry_length(const wchar_t* entry)
{
    const wchar_t* end = std::wcschr(entry, L';');
    return end != nullptr ? static_cast<std::size_t>(end - entry) : std::wcslen(entry);
}

bool holds_directory(const wchar_t* directory)
{
    for (const wchar_t* entry = path;;) {
        const std::size_t length = entry_length(entry);
        if (names_directory(entry, length, directory))
            return true;
        if (entry[length] == L'\0')
            return false;
        entry += length + 1;
    }
}

// PATH less every entry that names directory; the other entries and the
// separators between them as they were.
void remove_directory(const wchar_t* directory)
{
    std::size_t written = 0;
    for (const wchar_t* entry = path;;) {
        const std::size_t length = entry_length(entry);
        if (!names_directory(entry, length, directory)) {
            if (written > 0)
                changed[written++] = L';';
            std::wmemcpy(changed + written, entry, length);
            written += length;
        }
        if (entry[length] == L'\0')
            break;
        entry += length + 1;
    }
    changed[written] = L'\0';
}

bool append_directory(const wchar_t* directory)
{
    const std::size_t length = std::wcslen(path);
    const bool separator = length > 0 && path[length - 1] != L';';
    if (length + 1 + std::wcslen(directory) >= PATH_SIZE)
        return false;
    std::wcscpy(changed, path);
    if (separator)
        std::wcscat(changed, L";");
    std::wcscat(changed, directory);
    return true;
}

// An empty PATH is removed: there was none before the first entry came.
bool write_path(HKEY key, DWORD type)
{
    if (changed[0] == L'\0')
        return RegDeleteValueW(key, L"Path") == ERROR_SUCCESS;
    const auto bytes = static_cast<DWORD>((std::wcslen(changed) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, L"Path", 0, type, reinterpret_cast<const BYTE*>(changed), bytes) ==
           ERROR_SUCCESS;
}

void announce_change()
{
    DWORD_PTR result;
    (void)SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                              SMTO_ABORTIFHUNG, 5000, &result);
}

// PATH as the key holds it, of type REG_SZ or REG_EXPAND_SZ; none is empty.
bool read_path(HKEY key, DWORD& type)
{
    type = REG_EXPAND_SZ;
    DWORD size = sizeof path - sizeof(wchar_t);
    const LONG read = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    if (read == ERROR_FILE_NOT_FOUND) {
        path[0] = L'\0';
        type = REG_EXPAND_SZ;
        return true;
    }
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    path[size / sizeof(wchar_t)] = L'\0';
    return true;
}

bool change_path(bool add, const wchar_t* directory)
{
    if (add)
        return append_directory(directory);
    remove_directory(directory);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4)
        return 2;
    const bool add = std::wcscmp(argv[1], L"add") == 0;
    const bool system = std::wcscmp(argv[2], L"system") == 0;
    const wchar_t* directory = argv[3];
    HKEY key;
    if (RegOpenKeyExW(system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, system ? SYSTEM_KEY : USER_KEY, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return 1;
    DWORD type;
    bool ok = read_path(key, type);
    const bool unchanged = ok && holds_directory(directory) == add;
    if (ok && !unchanged)
        ok = change_path(add, directory) && write_path(key, type);
    RegCloseKey(key);
    if (ok && !unchanged)
        announce_change();
    return ok ? 0 : 1;
}
