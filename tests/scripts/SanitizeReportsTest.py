"""scripts/sanitize-reports on small sanitizer logs: which leaks are ours, read from the frames the
runtimes print."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "sanitize-reports")
SUPPRESSIONS = os.path.join(ROOT, "scripts", "sanitize.supp")
QT_CORE = "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"
QT_QML = "/usr/lib/x86_64-linux-gnu/libQt6Qml.so.6"
QT_NETWORK = "/usr/lib/x86_64-linux-gnu/libQt6Network.so.6"
ASAN = "/usr/lib/x86_64-linux-gnu/libasan.so.8"


def frame(number, function, where, build_id=None):
    line = f"    #{number} 0x7f3a1b2c{number:04x} in {function} {where}"
    return line + (f" (BuildId: {build_id})" if build_id else "")


def leak(*frames):
    lines = [frame(i, *f) for i, f in enumerate(frames)]
    return "Direct leak of 24 byte(s) in 1 object(s) allocated from:\n" + "\n".join(lines) + "\n\n"


def log(*leaks):
    return ("=================================================================\n"
            "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n" + "".join(leaks) +
            "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).\n")


OURS = f"{ROOT}/app/ui/main/TrayPanel.cpp:31"


class SanitizeReportsTest(unittest.TestCase):
    def run_reports(self, text):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "report.4242"), "w", encoding="utf-8") as out:
                out.write(text)
            result = subprocess.run([sys.executable, SCRIPT, ROOT, SUPPRESSIONS, folder],
                                    capture_output=True, text=True, check=False)
        return result.returncode, result.stdout

    def test_judges_each_leak_by_who_owns_the_allocation(self):
        cases = [
            # (what, frames below the allocator, ours?)
            ("Qt's own cache", [("QHashPrivate::Data::rehash", f"({QT_CORE}+0x1a2b3)"),
                                ("QCoreApplication::exec", f"({QT_CORE}+0x2b3c4)"),
                                ("main", f"{ROOT}/app/main.cpp:250")], False),
            ("our own new", [("parlora::ui::TrayPanel::TrayPanel", OURS)], True),
            ("a copy qstrdup made for us", [("qstrdup(char const*)", f"({QT_CORE}+0x11111)"),
                                            ("parlora::ui::TrayPanel::TrayPanel", OURS)], True),
            ("objects of a component we created",
             [("QQmlObjectCreator::create", f"({QT_QML}+0x22222)"),
              ("QQmlComponentPrivate::beginCreate", f"({QT_QML}+0x22223)"),
              ("QQmlComponent::create(QQmlContext*)", f"({QT_QML}+0x22224)"),
              ("parlora::ui::TrayPanel::TrayPanel", OURS)], True),
            ("a component Qt created for itself",
             [("QQmlObjectCreator::create", f"({QT_QML}+0x22222)"),
              ("QQmlComponent::create(QQmlContext*)", f"({QT_QML}+0x22224)"),
              ("QQmlApplicationEngine::load(QUrl const&)", f"({QT_QML}+0x33333)"),
              ("main", f"{ROOT}/app/main.cpp:250")], False),
            ("objects of a component we created with initial properties",
             [("QQmlObjectCreator::create", f"({QT_QML}+0x22222)"),
              ("QQmlComponentPrivate::beginCreate", f"({QT_QML}+0x22223)"),
              ("QQmlComponent::createWithInitialProperties(QMap<QString, QVariant> const&, QQmlContext*)",
               f"({QT_QML}+0x22225)"),
              ("parlora::ui::FloatingPanels::show", f"{ROOT}/app/ui/main/FloatingPanels.cpp:88")], True),
            ("a component Qt created with initial properties for itself",
             [("QQmlObjectCreator::create", f"({QT_QML}+0x22222)"),
              ("QQmlComponent::createWithInitialProperties(QMap<QString, QVariant> const&, QQmlContext*)",
               f"({QT_QML}+0x22225)"),
              ("QQmlApplicationEngine::load(QUrl const&)", f"({QT_QML}+0x33333)"),
              ("main", f"{ROOT}/app/main.cpp:250")], False),
            ("a value QMetaType::create made for us",
             [("QMetaType::create(void const*) const", f"({QT_CORE}+0x55555)"),
              ("parlora::ui::TrayPanel::TrayPanel", OURS)], True),
            ("a value QMetaType::create made for Qt's own variant",
             [("QMetaType::create(void const*) const", f"({QT_CORE}+0x55555)"),
              ("QVariant::QVariant(QMetaType, void const*)", f"({QT_CORE}+0x66666)"),
              ("QCoreApplication::exec", f"({QT_CORE}+0x2b3c4)"),
              ("main", f"{ROOT}/app/main.cpp:250")], False),
            ("a reply we never delete",
             [("QNetworkAccessManager::createRequest", f"({QT_NETWORK}+0x44444)"),
              ("QNetworkAccessManager::get(QNetworkRequest const&)", f"({QT_NETWORK}+0x44445)"),
              ("parlora::ui::TrayPanel::TrayPanel", OURS)], True),
        ]
        for what, frames, ours in cases:
            for build_id in (None, "4f1c0e8d9a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d"):
                with self.subTest(what=what, build_id=build_id is not None):
                    allocator = [("operator new(unsigned long)", f"({ASAN}+0xe4c38)")]
                    stack = [(f, w, build_id) for f, w in allocator + frames]
                    status, output = self.run_reports(log(leak(*stack)))
                    self.assertEqual(status, 1 if ours else 0, output)
                    self.assertIn("1 of ours" if ours else "0 of ours", output)

    def test_an_address_sanitizer_error_is_always_a_fault(self):
        status, output = self.run_reports(
            "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020000000f0\n")
        self.assertEqual(status, 1, output)


if __name__ == "__main__":
    unittest.main()
