// A ZIP export in a process of its own, which the tests start in another process namespace (as a
// sandboxed copy of the program runs) to see what a sweep there leaves of it.
// Usage: zip_export_writer DOWNLOADS STAGING ZIP_PROGRAM
// Exits 0 once the archive is in DOWNLOADS, 1 with the reason on the error output when it is not.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/model/ExportService.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DOWNLOADS STAGING ZIP_PROGRAM\n", argv[0]);
        return 2;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    parlora::Meeting meeting;
    meeting.id = parlora::Uuid::random();
    meeting.title = "Aus der Sandbox";
    meeting.date = std::chrono::system_clock::from_time_t(1'772'543'100);
    meeting.status = parlora::MeetingStatus::completed;
    parlora::ExportZipOptions options;
    options.destinationFolder = argv[1];
    options.stagingFolder = argv[2];
    options.zipProgram = argv[3];
    const parlora::ExportService::Result result = parlora::ExportService::makeZipBundle(meeting, options);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return 1;
    }
    return 0;
}
