// Putting a data file's complete new contents in place, in one step, by a
// rename of the temporary's own handle: a reader of the data file sees
// either the old contents or the new ones, never a part, and a link
// planted at the name is replaced, never written through.

#include "data_file_steps.h"

#include <cwchar>

namespace {

// An indexer or a virus scanner may hold the data file for a moment.
constexpr int MOST_RENAME_TRIES = 10;
constexpr DWORD RENAME_PAUSE_MILLISECONDS = 100;
constexpr std::size_t LONGEST_NAME_UNITS = MAX_PATH;

// A FILE_RENAME_INFO with room for the longest name after it.
union {
    FILE_RENAME_INFO info;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[sizeof(FILE_RENAME_INFO) + LONGEST_NAME_UNITS * sizeof(wchar_t)];
} rename_request;

} // namespace

DWORD put_in_place(TemporaryHandle& temporary, const wchar_t* data_name, bool replace)
{
    const std::size_t length = std::wcslen(data_name);
    if (length >= LONGEST_NAME_UNITS)
        return ERROR_FILENAME_EXCED_RANGE;
    rename_request.info.ReplaceIfExists = replace ? TRUE : FALSE;
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, data_name, length + 1);
    DWORD error = ERROR_SUCCESS;
    for (int tries = 0; tries < (replace ? MOST_RENAME_TRIES : 1); ++tries) {
        if (tries > 0)
            Sleep(RENAME_PAUSE_MILLISECONDS);
        if (SetFileInformationByHandle(temporary.handle, FileRenameInfo, &rename_request,
                                       sizeof rename_request) != 0) {
            temporary.renamed = true;
            return ERROR_SUCCESS;
        }
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
    }
    return error;
}
