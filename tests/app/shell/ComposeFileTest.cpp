/*
 * Checks which path ComposeFile::find returns for a given environment and locale name. The test
 * builds a temporary tree of settings folders, home folders and locale tables, then runs a table
 * of cases against it. Variables reach find through a callback and the locale as a string, so no
 * case has to change the process's own environment.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/ComposeFile.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

// Where the compose table is found, by what the person has: their own file in the settings folder or
// the home folder, or only the system's file for the locale.
TEST(ComposeFileTest, TheTableIsFoundWhereTheKeyboardLibraryLooks) {
    testsupport::TempDir root;
    const auto locales = root / "locale";
    // One entry has a colon after the alias and the other has none. de_DE.utf8 takes two steps:
    // here it becomes de_DE.UTF-8, which compose.dir then maps to en_US.UTF-8/Compose.
    testsupport::writeFile(locales / "locale.alias", "# aliases\nde_DE.utf8:\t\t\tde_DE.UTF-8\nC.UTF-8\t\t\ten_US.UTF-8\n");
    // The file comes first, the locale second, again with and without a colon. missing/Compose is
    // listed but not created below, so xx_XX.UTF-8 must find nothing.
    testsupport::writeFile(locales / "compose.dir",
                           "# compose files\nen_US.UTF-8/Compose\t\ten_US.UTF-8\nen_US.UTF-8/Compose:\t\tde_DE.UTF-8\n"
                           "el_GR.UTF-8/Compose\t\tel_GR.UTF-8\nmissing/Compose\t\txx_XX.UTF-8\n");
    // Empty files are enough, as only paths are compared.
    testsupport::writeFile(locales / "en_US.UTF-8" / "Compose", "");
    testsupport::writeFile(locales / "el_GR.UTF-8" / "Compose", "");
    testsupport::writeFile(root / "settings" / "XCompose", "");
    testsupport::writeFile(root / "home" / ".XCompose", "");
    testsupport::writeFile(root / "plain" / ".config" / "XCompose", "");

    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string locale;
        // Empty when no path is expected, also with XCOMPOSEFILE set, even though
        // settings/XCompose exists in that case.
        std::optional<std::filesystem::path> found;
    } cases[] = {
        {"the person's own in the settings folder", {{"XDG_CONFIG_HOME", (root / "settings").string()}, {"HOME", (root / "home").string()}},
         "de_DE.UTF-8", root / "settings" / "XCompose"},
        {"without a settings folder: ~/.config", {{"HOME", (root / "plain").string()}}, "de_DE.UTF-8", root / "plain" / ".config" / "XCompose"},
        {"a relative settings folder is none", {{"XDG_CONFIG_HOME", "settings"}, {"HOME", (root / "plain").string()}}, "de_DE.UTF-8",
         root / "plain" / ".config" / "XCompose"},
        {"none there: ~/.XCompose", {{"XDG_CONFIG_HOME", (root / "nothing").string()}, {"HOME", (root / "home").string()}}, "de_DE.UTF-8",
         root / "home" / ".XCompose"},
        {"the locale's, by its alias", {{"XDG_CONFIG_HOME", (root / "nothing").string()}, {"HOME", (root / "nothing").string()}}, "de_DE.utf8",
         locales / "en_US.UTF-8" / "Compose"},
        {"a locale with a file of its own", {{"HOME", (root / "nothing").string()}}, "el_GR.UTF-8", locales / "el_GR.UTF-8" / "Compose"},
        {"the C locale reads as en_US.UTF-8", {{"HOME", (root / "nothing").string()}}, "C", locales / "en_US.UTF-8" / "Compose"},
        {"a file compose.dir names but the system lacks", {{"HOME", (root / "nothing").string()}}, "xx_XX.UTF-8", std::nullopt},
        {"a locale compose.dir does not know", {{"HOME", (root / "nothing").string()}}, "tlh_QO.UTF-8", std::nullopt},
        {"XCOMPOSEFILE decides itself", {{"XCOMPOSEFILE", "/elsewhere/Compose"}, {"XDG_CONFIG_HOME", (root / "settings").string()}},
         "de_DE.UTF-8", std::nullopt},
    };
    for (Case& c : cases) {
        // Points the locale lookup at the temporary tree, so the expected paths don't depend on
        // the machine's own tables.
        c.environment["XLOCALEDIR"] = locales.string();
        // An unset variable reads as an empty string.
        const auto environment = [&](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        };
        EXPECT_EQ(ComposeFile::find(environment, c.locale), c.found) << c.name;
    }
}

} // namespace
} // namespace parlora
