// The temporary that a data file's new contents go to until they are
// whole: beside the data file, so that a rename of its own handle puts it
// in place, and named in a form that the next run recognises and removes
// where a run was killed.

#include "data_file_steps.h"
#include "platform.h"

#include <atomic>
#include <cwchar>

namespace {

constexpr int MOST_NAME_TRIES = 100;
constexpr wchar_t LONG_PATH_PREFIX[] = L"\\\\?\\";
constexpr std::size_t LONG_PATH_PREFIX_LENGTH = sizeof LONG_PATH_PREFIX / sizeof LONG_PATH_PREFIX[0] - 1;

// Held without delete sharing, so that no other run's clean-up removes it,
// and with the right to give it a DACL.
constexpr DWORD TEMPORARY_ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;

HANDLE create_temporary(wchar_t* temporary_name, std::size_t length, DWORD attributes,
                        SECURITY_ATTRIBUTES* security)
{
    char name[TEMPORARY_NAME_SIZE];
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        make_temporary_name(name, GetCurrentProcessId() ^ GetTickCount());
        for (std::size_t i = 0; i < TEMPORARY_NAME_SIZE; ++i)
            temporary_name[length + i] = static_cast<wchar_t>(name[i]);
        HANDLE handle = create_new_file(temporary_name, TEMPORARY_ACCESS, attributes, security);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

// Nobody but the user may open it while the contents are written: its DACL
// is given once they are complete. Hidden, as a file that comes and goes
// again. An encrypted data file's new contents are encrypted too: a file
// made so is.
HANDLE create_beside(TemporaryHandle& temporary, const OldDataFile& old)
{
    std::size_t length = 0;
    SECURITY_ATTRIBUTES* security = users_own_security();
    if (security == nullptr || !temporary_folder(temporary.name, length))
        return INVALID_HANDLE_VALUE;
    const DWORD encrypted = old.exists ? old.attributes & FILE_ATTRIBUTE_ENCRYPTED : 0;
    return create_temporary(temporary.name, length, FILE_ATTRIBUTE_HIDDEN | encrypted, security);
}

// The user's own temporary folder, for contents to be copied into the old
// file; it may be one that other users share. No run's clean-up looks
// there: it goes when its handle is closed, however the run ends, and is
// encrypted where the data file is.
HANDLE create_elsewhere(TemporaryHandle& temporary, const OldDataFile& old)
{
    SECURITY_ATTRIBUTES* security = users_own_security();
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary.name);
    if (security == nullptr || length == 0 || length > MAX_PATH)
        return INVALID_HANDLE_VALUE;
    const DWORD encrypted = old.exists ? old.attributes & FILE_ATTRIBUTE_ENCRYPTED : 0;
    return create_temporary(temporary.name, length,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | encrypted, security);
}

} // namespace

// Where long paths are not enabled, a relative name is opened only while
// the working directory and it stay under MAX_PATH; a \\?\ name has no such
// limit. The temporary's name is longer than most data file names.
bool temporary_folder(wchar_t* name, std::size_t& length)
{
    length = 0;
    const DWORD directory_size = GetCurrentDirectoryW(0, nullptr); // the terminator included
    if (directory_size + TEMPORARY_NAME_SIZE <= MAX_PATH)
        return true;
    std::wmemcpy(name, LONG_PATH_PREFIX, LONG_PATH_PREFIX_LENGTH);
    const std::size_t room = LONGEST_TEMPORARY_PATH - LONG_PATH_PREFIX_LENGTH - TEMPORARY_NAME_SIZE - 1;
    const DWORD full =
        GetFullPathNameW(L".", static_cast<DWORD>(room), name + LONG_PATH_PREFIX_LENGTH, nullptr);
    if (full == 0 || full >= room)
        return false;
    length = LONG_PATH_PREFIX_LENGTH + full;
    if (name[length - 1] != L'\\')
        name[length++] = L'\\';
    return true;
}

// Only a folder that takes no new file sends the contents elsewhere; any
// other failure is reported by its cause.
bool open_temporary(TemporaryHandle& temporary, const OldDataFile& old, bool& elsewhere)
{
    temporary.renamed = false;
    elsewhere = old.exists && old.unknown;
    if (!elsewhere) {
        temporary.handle = create_beside(temporary, old);
        if (temporary.handle != INVALID_HANDLE_VALUE)
            return true;
        if (!old.exists || GetLastError() != ERROR_ACCESS_DENIED)
            return false;
        elsewhere = true;
        temporary.handle = create_elsewhere(temporary, old);
        if (temporary.handle == INVALID_HANDLE_VALUE)
            SetLastError(ERROR_ACCESS_DENIED);
        return temporary.handle != INVALID_HANDLE_VALUE;
    }
    temporary.handle = create_elsewhere(temporary, old);
    return temporary.handle != INVALID_HANDLE_VALUE;
}

// A file marked read-only cannot be marked to go: one made with the DACL
// of a read-only data file may be, where the file system keeps the rights
// as POSIX mode bits (Wine).
void drop_temporary(TemporaryHandle& temporary)
{
    if (temporary.handle == INVALID_HANDLE_VALUE || temporary.renamed)
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (SetFileInformationByHandle(temporary.handle, FileDispositionInfo, &disposition, sizeof disposition) !=
        0)
        return;
    (void)take_attributes(temporary.handle, 0);
    (void)SetFileInformationByHandle(temporary.handle, FileDispositionInfo, &disposition, sizeof disposition);
}

namespace {

// The names in the folder as the run began, as a Bloom filter: a data
// file whose name is not among them is new, and is not looked at before
// its contents are written. A name looked up that is not there costs a
// search of the whole folder under Wine, and one search at the start
// costs less than one for every file. A name made later by another
// program is found when the new contents are put in place, and is then
// replaced or written in place as one known from the start.
constexpr std::size_t NAME_FILTER_BITS = std::size_t{1} << 20;
constexpr unsigned long FNV_PRIME = 16777619UL;
constexpr unsigned long FNV_OFFSETS[] = {2166136261UL, 3735928559UL};
// The run's own thread notes the names it puts in place while workers ask.
std::atomic<unsigned char> name_filter[NAME_FILTER_BITS / 8];
bool name_filter_ready;
// A stale temporary's name, by the working directory's \\?\ path where
// its bare name would pass MAX_PATH.
wchar_t stale_name[LONGEST_TEMPORARY_PATH];

// Names are told apart as the file system does, without regard to case:
// letters fold to capitals, and every unit beyond ASCII, and the capitals
// that some of them fold to (dotless i, long s), count as one, so that no
// two names the file system takes as one ever differ here.
unsigned long folded(wchar_t unit)
{
    const wchar_t capital = unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
    return capital >= 0x80 || capital == L'I' || capital == L'S' ? 0x80 : capital;
}

std::size_t filter_bit(const wchar_t* name, unsigned long offset)
{
    unsigned long hash = offset;
    for (const wchar_t* unit = name; *unit != L'\0'; ++unit)
        hash = ((hash ^ folded(*unit)) * FNV_PRIME) & 0xFFFFFFFFUL;
    return hash % NAME_FILTER_BITS;
}

void note_name(const wchar_t* name)
{
    for (const unsigned long offset : FNV_OFFSETS) {
        const std::size_t bit = filter_bit(name, offset);
        (void)name_filter[bit / 8].fetch_or(static_cast<unsigned char>(1U << (bit % 8)),
                                            std::memory_order_relaxed);
    }
}

bool is_temporary(const WIN32_FIND_DATAW& found)
{
    char name[TEMPORARY_NAME_SIZE + 1];
    std::size_t length = 0;
    for (; length < TEMPORARY_NAME_SIZE && found.cFileName[length] != L'\0'; ++length)
        name[length] = found.cFileName[length] < 0x80 ? static_cast<char>(found.cFileName[length]) : '?';
    name[length] = '\0';
    return is_temporary_name(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

// A name with "~" may be another file's short (8.3) name.
bool may_be_in_folder(const wchar_t* name)
{
    if (!name_filter_ready || std::wcschr(name, L'~') != nullptr)
        return true;
    for (const unsigned long offset : FNV_OFFSETS) {
        const std::size_t bit = filter_bit(name, offset);
        if ((name_filter[bit / 8].load(std::memory_order_relaxed) & (1U << (bit % 8))) == 0)
            return false;
    }
    return true;
}

void note_in_folder(const wchar_t* name)
{
    if (name_filter_ready)
        note_name(name);
}

// One that another run still writes is held without delete sharing, and
// stays. The same pass over the folder notes its names.
void remove_left_temporaries()
{
    std::size_t length = 0;
    if (!temporary_folder(stale_name, length))
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!is_temporary(found)) {
            note_name(found.cFileName);
            continue;
        }
        std::wmemcpy(stale_name + length, found.cFileName, TEMPORARY_NAME_SIZE);
        (void)DeleteFileW(stale_name);
    } while (FindNextFileW(search, &found) != 0);
    name_filter_ready = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
}
