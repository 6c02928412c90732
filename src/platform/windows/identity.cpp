#include "identity.h"

#include "threads.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

constexpr DWORD LONGEST_PATH = 32768;
// The volume of an identity by path, which the path names itself: a value no
// serial number of either other form takes.
constexpr unsigned long long PATH_VOLUME = ~0ULL;
// FNV-1a, 64 bits, twice: from its own offset basis and from another.
constexpr unsigned long long FNV_PRIME = 0x100000001b3ULL;
constexpr unsigned long long FNV_BASES[] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};

// Each thread's own: workers ask at once.
wchar_t final_paths[THREAD_SLOTS][LONGEST_PATH];
wchar_t upper_paths[THREAD_SLOTS][LONGEST_PATH];

unsigned long long path_hash(const wchar_t* path, unsigned long long basis)
{
    unsigned long long hash = basis;
    for (; *path != L'\0'; ++path) {
        const auto unit = static_cast<unsigned>(*path) & 0xFFFFU;
        hash = (hash ^ (unit & 0xFFU)) * FNV_PRIME;
        hash = (hash ^ (unit >> 8)) * FNV_PRIME;
    }
    return hash;
}

// Upper-cased as the invariant locale does, near enough to the table that
// NTFS matches names by; as it is where that fails.
const wchar_t* upper_cased(const wchar_t* path)
{
    wchar_t* upper_path = upper_paths[thread_slot()];
    return LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path, -1, upper_path, LONGEST_PATH) != 0
               ? upper_path
               : path;
}

} // namespace

FileIdentity identity_of(const FILE_ID_INFO& info)
{
    FileIdentity identity = {};
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
    return identity;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    FileIdentity identity = {};
    // Marked, so that it never equals a FILE_ID_128 whose last bytes are 0.
    identity.volume = info.dwVolumeSerialNumber | 1ULL << 63;
    const unsigned long long index =
        static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    std::memcpy(identity.id, &index, sizeof index);
    return identity;
}

bool has_file_id(const FileIdentity& identity)
{
    return identity.by_path || std::any_of(std::begin(identity.id), std::end(identity.id),
                                           [](unsigned char byte) { return byte != 0; });
}

FileIdentity identity_of_path(const wchar_t* path)
{
    FileIdentity identity = {};
    identity.volume = PATH_VOLUME;
    identity.by_path = true;
    const wchar_t* upper = upper_cased(path);
    for (std::size_t half = 0; half < 2; ++half) {
        const unsigned long long hash = path_hash(upper, FNV_BASES[half]);
        std::memcpy(identity.id + half * sizeof hash, &hash, sizeof hash);
    }
    return identity;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b)
{
    return a.by_path == b.by_path && a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

bool identity_from(const IdentityAnswers& answers, FileIdentity& identity)
{
    FileIdentity found = {};
    if (answers.id_info != nullptr)
        found = identity_of(*answers.id_info);
    if (!has_file_id(found) && answers.info != nullptr)
        found = identity_of(*answers.info);
    const bool answered = answers.id_info != nullptr || answers.info != nullptr;
    if (!has_file_id(found) && answered && answers.final_path != nullptr)
        found = identity_of_path(answers.final_path);
    if (!has_file_id(found))
        return false;
    identity = found;
    return true;
}

// Each answer is asked for only where those before give no ID.
bool file_identity(HANDLE handle, FileIdentity& identity)
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    IdentityAnswers answers = {};
    FILE_ID_INFO id_info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_info, sizeof id_info) != 0)
        answers.id_info = &id_info;
    if (identity_from(answers, identity))
        return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) != 0)
        answers.info = &info;
    if (identity_from(answers, identity))
        return true;
    wchar_t* final_path = final_paths[thread_slot()];
    const DWORD length = GetFinalPathNameByHandleW(handle, final_path, LONGEST_PATH, FILE_NAME_NORMALIZED);
    if (length != 0 && length < LONGEST_PATH)
        answers.final_path = final_path;
    return identity_from(answers, identity);
}
// Opened without access, so that a file in use by anyone can still be asked
// about; directories need the backup flag to be opened at all.
bool named_file_identity(const wchar_t* name, FileIdentity& identity)
{
    HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return known;
}
