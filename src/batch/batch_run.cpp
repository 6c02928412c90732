#include "batch_run.h"

#include "measurement_convert.h"
#include "name_builder.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* LISTING_COMMAND = "dir /b *.lvm >$temp.txt";
constexpr const char* CLEANUP_COMMAND = "del $temp.txt";
constexpr const char* LISTING_NAME = "$temp.txt";
constexpr int NAME_LENGTH_LIMIT = NAME_BUFFER_SIZE - 1;
// Room for a reason that names two names whole, as tell_outcome does.
constexpr std::size_t MESSAGE_BUFFER_SIZE = 2 * NAME_BUFFER_SIZE + 256;
// Two names, the comma, the blank and the two line ends.
constexpr std::size_t PROGRESS_BUFFER_SIZE = 2 * NAME_BUFFER_SIZE + 8;
constexpr const char* INTERRUPTED = "Interrupted";
// A name too long for the buffer shown cut, or a reason with a remark added.
char message_buffer[MESSAGE_BUFFER_SIZE];
char progress_buffer[PROGRESS_BUFFER_SIZE];
char read_problem[MESSAGE_BUFFER_SIZE / 2];

bool any_failure;
int stdout_errno;
bool interruption_reported;

void note_stdout_error(int error)
{
    if (stdout_errno == 0)
        stdout_errno = error != 0 ? error : EIO;
}

// Standard output is flushed before anything else writes to the console,
// so that messages and the interpreter's output come in order. The error
// indicator is asked too, here and after printf: the Windows C library can
// report success for a write that failed.
void flush_stdout()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        note_stdout_error(errno);
}

void fail(const char* name, const char* reason)
{
    flush_stdout();
    report(name, reason);
    any_failure = true;
}

void fail_with_errno(const char* name, int error)
{
    fail(name, std::strerror(error));
}

int run_interpreter(const char* command_line)
{
    flush_stdout();
    return run_command(command_line);
}

// Flushed at once, so that a reader on a pipe sees which file is being
// converted, and sees it even when the run is cut short there.
void print_progress()
{
    (void)std::snprintf(progress_buffer, sizeof progress_buffer, "%s, %s\n\n", input_name, output_name);
    const int error = show_text(stdout, progress_buffer);
    if (error != 0)
        note_stdout_error(error);
    flush_stdout();
}

// The one place that says what became of a data file that did not get its
// new contents: name and reason are the measurement file's where it was not
// read whole, the data file's own otherwise.
void tell_outcome(const char* name, const char* reason, DataFileFate fate)
{
    const char* remark = nullptr;
    switch (fate) {
    case DataFileFate::DROPPED_KEPT:
        remark = "previous %s kept";
        break;
    case DataFileFate::DROPPED_NONE:
        remark = "%s not written";
        break;
    case DataFileFate::PARTLY_REWRITTEN:
        remark = "%s partly rewritten: its previous contents are lost";
        break;
    case DataFileFate::WRITTEN_DIRECTLY: // a device or a pipe has what it was given
    case DataFileFate::REFUSED:          // nothing was to be written there
    case DataFileFate::WRITTEN:
    case DataFileFate::REPLACED:
    case DataFileFate::REWRITTEN_IN_PLACE:
        break;
    }
    if (remark == nullptr) {
        fail(name, reason);
        return;
    }
    char fate_of_file[MESSAGE_BUFFER_SIZE / 2];
    (void)std::snprintf(fate_of_file, sizeof fate_of_file, remark, output_name);
    (void)std::snprintf(message_buffer, sizeof message_buffer, "%s (%s)", reason, fate_of_file);
    fail(name, message_buffer);
}

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

// Why the stream failed, or 0.
int stream_error(std::FILE* stream)
{
    return std::ferror(stream) != 0 ? error_or_eio() : 0;
}

// An interruption stops the conversion before the end of the input; one
// that comes after the end leaves a whole data file, and the run stops
// before the next name.
bool was_cut_short(std::FILE* in)
{
    return interrupted() && std::feof(in) == 0;
}

// The new contents take the data file's place only when the whole input was
// read and they were all written.
void convert_streams(std::FILE* in, std::FILE* out)
{
    errno = 0;
    convert_measurement(in, out);
    const bool cut_short = was_cut_short(in);
    const int read_error = stream_error(in);
    // Kept apart: finishing may call strerror, whose buffer the reason may be.
    if (read_error != 0)
        (void)std::snprintf(read_problem, sizeof read_problem, "%s", read_failure(read_error));
    const DataFileOutcome outcome = finish_data_file(out, !cut_short && read_error == 0);
    (void)std::fclose(in); // nothing of the input is lost on closing
    if (cut_short || read_error != 0) {
        tell_outcome(input_name, cut_short ? INTERRUPTED : read_problem, outcome.fate);
        interruption_reported = cut_short;
    } else if (outcome.reason != nullptr) {
        tell_outcome(output_name, outcome.reason, outcome.fate);
    }
}

void convert_file()
{
    const char* problem = nullptr;
    std::FILE* in = open_measurement_file(input_name, problem);
    if (in == nullptr) {
        fail(input_name, problem);
        return;
    }
    std::FILE* out = open_data_file(output_name, in, problem);
    if (out == nullptr) {
        (void)std::fclose(in);
        // An open that an interruption ended (a lease that was waited for)
        // is no failure of the data file's: the run says it was interrupted.
        if (!interrupted())
            fail(output_name, problem);
        return;
    }
    convert_streams(in, out);
}

void convert_listed_name()
{
    if (has_path_separator(input_name)) {
        fail(input_name, "Not a name in this directory");
        return;
    }
    make_output_name();
    if (std::strcmp(output_name, input_name) == 0) {
        fail(input_name, "No extension to replace");
        return;
    }
    print_progress();
    convert_file();
}

// Only a listing written by other means holds a name longer than the
// platform allows; it is shown as far as the buffer holds whole letters.
void report_long_name()
{
    const std::size_t shown = whole_characters(input_name, NAME_LENGTH_LIMIT);
    (void)std::snprintf(message_buffer, sizeof message_buffer, "%.*s...", static_cast<int>(shown),
                        input_name);
    fail(message_buffer, std::strerror(ENAMETOOLONG));
}

// Characters after the last line end belong to no complete name and are
// dropped; an empty line names nothing.
void convert_listed_names(std::FILE* listing)
{
    int fill_index = 0;
    bool too_long = false;
    int c;
    while ((c = next_listing_character(listing)) != EOF) {
        if (c != '\n') {
            if (fill_index < NAME_LENGTH_LIMIT)
                input_name[fill_index++] = static_cast<char>(c);
            else
                too_long = true;
            continue;
        }
        if (interrupted())
            return;
        input_name[fill_index] = '\0';
        if (too_long)
            report_long_name();
        else if (fill_index > 0)
            convert_listed_name();
        fill_index = 0;
        too_long = false;
    }
}

void fail_listing(int error)
{
    (void)std::snprintf(message_buffer, sizeof message_buffer, "Cannot read the listing: %s",
                        std::strerror(error));
    fail(LISTING_NAME, message_buffer);
}

void read_listing(std::FILE* listing)
{
    errno = 0;
    convert_listed_names(listing);
    const int error = stream_error(listing);
    if (error != 0 && !interrupted())
        fail_listing(error);
    // The listing must be closed before the clean-up: an open file cannot be
    // deleted on Windows.
    (void)std::fclose(listing);
    if (names_left_out() != 0)
        any_failure = true;
}

// Only the listing this run's own command wrote is read: one that another
// user left, or that a failed command left standing, would choose which
// files are written. Where there is none, nothing is converted; where the
// run made one, the clean-up still removes it.
std::FILE* list_measurement_files(bool& made_here)
{
    const char* problem = nullptr;
    made_here = false;
    if (!remove_old_listing(problem)) {
        fail(LISTING_NAME, problem);
        return nullptr;
    }
    run_interpreter(LISTING_COMMAND);
    std::FILE* listing = open_listing(problem, made_here);
    if (listing == nullptr) {
        if (!interrupted())
            fail(LISTING_NAME, problem);
        return nullptr;
    }
    made_here = true;
    if (interrupted()) {
        (void)std::fclose(listing);
        return nullptr;
    }
    return listing;
}

// A second run in the directory says once that it waits, and waits. False
// when an interruption came meanwhile: the other run's files are then not
// this run's to touch.
bool lock_working_directory()
{
    bool waiting = false;
    while (!try_lock_working_directory()) {
        if (interrupted())
            return false;
        if (!waiting)
            report(working_directory_name(), "Waiting for the other run in this directory");
        waiting = true;
        pause_before_retry();
    }
    return true;
}

// Only what this run made is removed: the incomplete data file (removed
// already) and, once it has been written, the listing. The interruption is
// held off meanwhile, and the clean-up kept short.
[[noreturn]] void stop_interrupted(bool listing_written)
{
    hold_interruptions();
    if (!interruption_reported)
        fail(nullptr, INTERRUPTED);
    if (listing_written)
        (void)run_interpreter(CLEANUP_COMMAND);
    flush_stdout();
    end_interrupted();
}

// The clean-up's command interpreter may take an interruption itself and
// stop before the listing is gone. The interruption is held until the
// command has ended; then what it left of the listing is removed, and the
// run ends as interrupted.
int clean_up()
{
    const int status = run_interpreter(CLEANUP_COMMAND);
    if (interrupted())
        stop_interrupted(listing_left());
    return status;
}

} // namespace

int run_batch()
{
    keep_standard_descriptors();
    const char* problem = working_directory_problem();
    if (problem != nullptr) {
        report(working_directory_name(), problem);
        return 1;
    }
    watch_for_interruption();
    if (!lock_working_directory())
        stop_interrupted(false);
    remove_left_temporaries();
    bool listing_made = false;
    std::FILE* listing = list_measurement_files(listing_made);
    if (listing != nullptr)
        read_listing(listing);
    if (interrupted())
        stop_interrupted(listing_made);
    const int status = listing_made ? clean_up() : 1;
    if (stdout_errno != 0) {
        // Keep the error noted already: a second flush may find nothing to
        // write and succeed.
        fail_with_errno("stdout", stdout_errno);
    }
    if (status != 0)
        return status;
    return any_failure ? 1 : 0;
}
