/*
 * Keeps the rows of a searchable command list and runs the chosen one. Fixed commands, sections
 * and meetings share one variant type, which title, symbolName and actionId turn into what data
 * hands to the view. A new view model, a change of its meetings or a new query leads to rebuild,
 * which fills rows_ from actions; the highlight is a plain row number kept apart from the rows.
 * Return and a click meet in perform, which checks the row before run acts on the view model and
 * emits the signals.
 */
#include "app/ui/main/CommandPaletteModel.h"

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ShownText.h"
#include "app/ui/main/Sections.h"

namespace parlora::ui {
namespace {

// Joins one lambda per alternative into a single visitor for std::visit. An alternative added to
// Action without a lambda of its own then stops the build in title, symbolName, actionId and run.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace

CommandPaletteModel::CommandPaletteModel(QObject* parent) : QAbstractListModel(parent)
{
    // Fills the list before a view model is set: two fixed commands and six sections make eight
    // rows.
    rebuild();
}

void CommandPaletteModel::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel == viewModel_)
        return;
    // Without this, a previous view model that lives on would still trigger rebuilds. On the first
    // call the connection is empty and nothing happens.
    disconnect(meetingsConnection_);
    viewModel_ = viewModel;
    if (viewModel_)
        meetingsConnection_ = connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, [this] { rebuild(); });
    rebuild();
    emit viewModelChanged();
}

QObject* CommandPaletteModel::viewModelObject() const
{
    return viewModel_;
}

void CommandPaletteModel::setViewModelObject(QObject* viewModel)
{
    // An object of another type casts to null and so clears the view model, which leaves the eight
    // fixed rows.
    setViewModel(qobject_cast<MeetingListViewModel*>(viewModel));
}

void CommandPaletteModel::setQuery(const QString& query)
{
    if (query == query_)
        return;
    query_ = query;
    emit queryChanged();
    // The rows have to be new before the highlight moves, since setSelection checks row numbers
    // against rows_ when it announces changes.
    rebuild();
    setSelection(0); // every change of the query highlights the first row again
}

std::vector<CommandPaletteModel::Action> CommandPaletteModel::actions() const
{
    std::vector<Action> all{StartRecording{}, OpenSettings{}};
    for (int s : {Sections::Home, Sections::Meetings, Sections::Actions, Sections::Decisions, Sections::Templates,
                  Sections::Search})
        all.push_back(JumpToSection{s});
    if (viewModel_) {
        const auto& meetings = viewModel_->meetings();
        // The limit applies before the query does: with 35 meetings the unfiltered list has 8 + 20
        // = 28 rows, and a match in the 21st meeting is not found.
        const std::size_t n = std::min<std::size_t>(meetings.size(), meetingLimit);
        for (std::size_t i = 0; i < n; ++i)
            all.push_back(OpenMeeting{meetings[i].id, ShownText::line(meetings[i].title)});
    }
    if (query_.isEmpty())
        return all;
    const QString needle = query_.toLower();
    std::vector<Action> kept;
    // Matches the title as displayed, so the section arrow counts as text too. Spaces in the query
    // are not trimmed.
    for (const Action& action : all)
        if (title(action).toLower().contains(needle))
            kept.push_back(action);
    return kept;
}

QString CommandPaletteModel::title(const Action& action)
{
    return std::visit(Overloaded{
                          [](const StartRecording&) { return QStringLiteral("Aufnahme starten"); },
                          [](const OpenSettings&) { return QStringLiteral("Einstellungen öffnen"); },
                          [](const JumpToSection& a) { return QStringLiteral("→ ") + Sections::title(a.section); },
                          [](const OpenMeeting& a) { return a.title; },
                      },
                      action);
}

QString CommandPaletteModel::symbolName(const Action& action)
{
    return std::visit(Overloaded{
                          [](const StartRecording&) { return QStringLiteral("record.circle.fill"); },
                          [](const OpenSettings&) { return QStringLiteral("gearshape.fill"); },
                          [](const JumpToSection&) { return QStringLiteral("arrow.right"); },
                          [](const OpenMeeting&) { return QStringLiteral("waveform"); },
                      },
                      action);
}

QString CommandPaletteModel::actionId(const Action& action)
{
    // The id comes from the action and not from its row, so a meeting keeps it when filtering
    // moves it.
    return std::visit(Overloaded{
                          [](const StartRecording&) { return QStringLiteral("rec"); },
                          [](const OpenSettings&) { return QStringLiteral("settings"); },
                          [](const JumpToSection& a) { return QStringLiteral("section-") + Sections::caseName(a.section); },
                          [](const OpenMeeting& a) {
                              return QStringLiteral("meeting-") + QString::fromStdString(a.id.uuidString());
                          },
                      },
                      action);
}

void CommandPaletteModel::moveUp()
{
    setSelection(std::max(selection_ - 1, 0));
}

void CommandPaletteModel::moveDown()
{
    // With three rows the highlight stops at 2. With none, min(0 + 1, -1) gives -1 and the outer
    // max brings it back to 0.
    setSelection(std::max(0, std::min(selection_ + 1, int(rows_.size()) - 1)));
}

void CommandPaletteModel::activate()
{
    perform(selection_);
}

void CommandPaletteModel::perform(int row)
{
    // Return passes the highlight on unchecked, and in an empty list it is 0 with no row behind
    // it.
    if (row < 0 || row >= int(rows_.size()))
        return;
    run(rows_[std::size_t(row)]);
}

void CommandPaletteModel::run(const Action& action)
{
    std::visit(Overloaded{
                   [this](const StartRecording&) {
                       // Toggles only while no recording runs; otherwise choosing this entry just
                       // closes the palette.
                       if (viewModel_ && !viewModel_->isRecording())
                           viewModel_->toggleRecording();
                   },
                   [this](const OpenSettings&) { emit jumpRequested(Sections::Settings); },
                   [this](const JumpToSection& a) { emit jumpRequested(a.section); },
                   [this](const OpenMeeting& a) {
                       // Selected before the jump, so a directly connected receiver of
                       // jumpRequested already finds the meeting chosen.
                       if (viewModel_)
                           viewModel_->setSelectedMeetingID(a.id);
                       emit jumpRequested(Sections::Meetings);
                   },
               },
               action);
    emit closeRequested();
}

void CommandPaletteModel::rebuild()
{
    const int before = int(rows_.size());
    beginResetModel();
    rows_ = actions();
    endResetModel();
    // This signal also serves emptyText, which is enough: that text changes only when the count
    // goes to or from zero.
    if (int(rows_.size()) != before)
        emit countChanged();
}

void CommandPaletteModel::setSelection(int selection)
{
    if (selection == selection_)
        return;
    const int old = selection_;
    selection_ = selection;
    // data compares against selection_, so the new value is stored before either row is announced.
    // An old row that a shorter list no longer has is skipped.
    for (int row : {old, selection_})
        if (row >= 0 && row < int(rows_.size()))
            emit dataChanged(index(row), index(row), {HighlightedRole});
    emit selectionChanged();
}

int CommandPaletteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant CommandPaletteModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const Action& action = rows_[std::size_t(index.row())];
    switch (role) {
    case TitleRole:
        return title(action);
    case SymbolRole:
        return symbolName(action);
    case ActionIdRole:
        return actionId(action);
    case HighlightedRole:
        return index.row() == selection_;
    default:
        return {};
    }
}

QHash<int, QByteArray> CommandPaletteModel::roleNames() const
{
    return {{TitleRole, "title"}, {SymbolRole, "symbol"}, {ActionIdRole, "actionId"}, {HighlightedRole, "highlighted"}};
}

} // namespace parlora::ui
