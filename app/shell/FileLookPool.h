#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>
#include <QThreadPool>
#include <QTimer>

namespace parlora {

// Where the screens and the recovery take their short looks at a disk (a recording's header, the
// files beside it). A disk may stop answering (a share whose server went away, a disk gone to
// sleep), and a look at it then waits in the kernel for as long as the disk does: nothing can call
// it back. A look that has not answered within `patience` gives its place to the next look, so that
// looks at a folder that hangs never hold up those at another disk; the pool grows by one thread for
// each, up to `extraPlaces` places given up at a time, after which hung looks keep theirs. A look
// that answers at last takes its place back.
// Thread rule: create, start() and destroy on one thread, whose event loop runs the watch over the
// looks; the looks run on the pool's own threads and must not touch what they were started from.
class FileLookPool : public QObject {
    Q_OBJECT

public:
    struct Options {
        int places = 4;
        // A look at a healthy disk takes a millisecond, one at a disk that spins up a few seconds.
        std::chrono::milliseconds patience{std::chrono::seconds(2)};
        int extraPlaces = 16;
    };

    explicit FileLookPool(Options options, QObject* parent = nullptr);
    // Waits a moment for the looks still running; a look at a share that never answers is left to the
    // end of the process, with the threads it holds, rather than keeping the program from ending.
    ~FileLookPool() override;
    FileLookPool(const FileLookPool&) = delete;
    FileLookPool& operator=(const FileLookPool&) = delete;

    // Runs `look` on one of the pool's threads; `look` must not throw.
    void start(std::function<void()> look);
    // Waits until every look started has ended; false when one still runs after `timeoutMs`
    // (negative: no limit).
    bool waitForDone(int timeoutMs = -1);
    // Looks running now, those that gave their place up included.
    int running() const;
    // Places given up by looks that outlasted the patience and have not answered yet.
    int placesGivenUp() const;

private:
    struct Shared;

    // The watch: every look past its patience gives its place up, while the bound allows.
    void giveUpOverdue();

    Options options_;
    std::shared_ptr<Shared> shared_;
    // Left to the process's end when a look never answers: see the destructor.
    std::unique_ptr<QThreadPool> pool_ = std::make_unique<QThreadPool>();
    QTimer watch_;
};

} // namespace parlora
