#pragma once
// Small Qt helpers shared by the host's widgets.
#include <QIcon>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace Tessarin::QtHelpers {

/// An icon of the host's icon set in 16, 24, 32 and 48 pixels; the first name the set knows
/// wins ("IconAdd", "IconRemove"). An empty icon when none is known.
QIcon generateMultiSizeIcon(std::vector<std::string> const& names);

/// Sets a widget's value without emitting its change signals (spin boxes, check boxes, combo boxes, line edits);
/// an editor being typed into is left alone.
void setSilent(QWidget* widget, double value);
void setSilent(QWidget* widget, QString const& text);

/// Spin boxes and choice boxes in `root` (and root itself) take the wheel only while they have the keyboard
/// focus and no longer gain the focus from it: a wheel turned over them without focus goes on to what holds
/// them, so a long form scrolls instead of changing the values it passes. Tab bars and sliders (not scroll bars)
/// in `root` likewise: a passing wheel neither switches a tab nor moves a slider. Safe to call again on the same
/// tree.
void wheelOnlyWithFocus(QWidget* root);
/// Spin boxes in `root` (and root itself) tell their value only when editing ends (Enter, leaving the box, a
/// step of the arrows or the wheel), not at every key: "1.4" arrives as 1.4, never as 1 on the way.
void commitWhenEditingEnds(QWidget* root);
/// The same for every spin box of the application, those made later included (dialogs, settings pages, the
/// rows a panel rebuilds): called by the controllers' base, once is enough.
void commitEditsWhenTheyEnd();
/// Whether the user is typing into the widget (focused, its text changed since it was last set): a refresh
/// leaves such an editor alone, and its value shows once the edit ends.
bool beingEdited(QWidget const* widget);

/// File dialogs remembering their folder under a settings key. Tests and scripted runs replace the dialogs
/// with setFileDialogHandler: the handler gets the kind ("open", "save", "directory"), the key and the
/// caption and returns the chosen path (empty: cancelled).
QString getOpenFilename(QWidget* parent, QString const& caption, QString const& filter, std::string const& key);
QString getSaveFilename(QWidget* parent, QString const& caption, QString const& filter, std::string const& key);
QString getExistingDirectory(QWidget* parent, QString const& caption, std::string const& key);
using FileDialogHandler = std::function<QString(std::string const& kind, std::string const& key, QString const& caption)>;
void setFileDialogHandler(FileDialogHandler handler);

/// Sends the application's settings (every default-constructed QSettings) to an INI file below `folder`,
/// for tests and portable set-ups; returns that file's path. Call before the first QSettings is made.
QString useSettingsFolder(QString const& folder);

}  // namespace Tessarin::QtHelpers
