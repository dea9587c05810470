#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include <QObject>

namespace parlora {

// What went wrong last for one view model and is not written into a meeting, as the one text its
// error banner shows: the capture service's trouble, a start that was refused or failed, a meeting
// that could not be saved or deleted, meeting files left out for repeating an id, hot keys another
// program holds. Each of these is a line of the text and is taken back on its own, keeping the others;
// a refused start replaces the text and goes again when the recording that kept it from starting ends.
// The hot keys' line stands apart, last: whatever replaces or empties the rest (a start that
// succeeds) leaves it; it goes when the banner is closed or when the keys are free.
// Thread rule: the UI thread.
class LastError : public QObject {
    Q_OBJECT

public:
    // The banner's text: the lines below, the hot keys' last.
    const std::string& text() const { return text_; }
    // The banner's heading: what happened when a start was refused or it says only the hot keys
    // another program holds, else that something failed.
    std::string title() const;
    // Replaces the whole text but the hot keys' line.
    void set(std::string text);
    // The banner was closed: every line goes, the hot keys' for good.
    void dismiss();

    // A start refused because another recording runs; it stands until clearRefusal.
    void showRefusal(std::string message);
    // The recording that the refusal named has ended: the refusal goes, anything said after it stays.
    void clearRefusal();

    // The capture service's message; an empty one takes the last one back.
    void showCaptureMessage(const std::string& message);
    // A meeting could not be written for `cause` (the system's reason; empty when there is none);
    // the capture's message that stands first stays next to it.
    void showSaveFailure(const std::string& title, std::error_code cause);
    // "Speichern fehlgeschlagen: „<title>“ (<why, in German>). <what to do>": the reason as a
    // person reads it, without the files the storage worked with.
    static std::string saveFailureMessage(const std::string& title, std::error_code cause);
    // Takes the save failure out, keeping the other lines.
    void clearSaveFailure();
    // The save failure said for the meeting titled `title` for `cause` is over without its write (the
    // meeting was deleted): its line says `next`'s instead, another meeting still waiting for its
    // write, or goes without one. Nothing while the line says another meeting's.
    void withdrawSaveFailure(const std::string& title, std::error_code cause,
                             const std::optional<std::pair<std::string, std::error_code>>& next);
    // Deletes of the meetings titled `titles` did not reach the disk for `cause` (the last one's
    // reason), and are tried again; a line of its own, replacing the last such line.
    void showDeleteFailure(const std::vector<std::string>& titles, std::error_code cause);
    // "Löschen fehlgeschlagen: „<title>“ (<why, in German>). <what to do>", naming the first of
    // `titles` and counting the others; an empty title is "ein Meeting".
    static std::string deleteFailureMessage(const std::vector<std::string>& titles, std::error_code cause);
    // Takes the delete failure out, keeping the other lines.
    void clearDeleteFailure();
    // Names the meeting files left out for repeating another meeting's id; none takes an earlier
    // report back.
    void reportDuplicateFiles(const std::vector<std::filesystem::path>& files);
    // Hot keys another program holds, as `message` says them (once per launch): a line of its own
    // after what the text says, under its own heading while it is the only one.
    void showHotKeysHeld(const std::string& message);
    // The keys another program holds now, as `message` says them (empty: none): the hot keys' line
    // follows, unless the banner was closed since.
    void updateHotKeysHeld(const std::string& message);

signals:
    void changed();

private:
    // text_ anew from the body and the hot keys' line; changed() when it differs.
    void compose();

    std::string text_;
    std::string body_;         // every line but the hot keys'
    std::string captureError_; // the capture service's message last copied into body_
    std::string refusal_;      // the refused start's message while body_ is it
    std::string hotKeysHeld_;  // the hot keys' line; empty once closed or every key is free
};

} // namespace parlora
