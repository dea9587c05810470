/*
 * Turns a stored exception into a German sentence for the screen and tells a cancellation from a
 * real failure. Both functions rethrow the exception and let the catch clauses sort it by type,
 * since an exception_ptr cannot be looked into directly. A cancelled exchange has a sentence of
 * its own, so a caller that wants to stay silent about it has to ask isCancellation before showing
 * the text.
 */
#include "app/ui/settings/ErrorText.h"

#include "app/services/llm/LLMRouterError.h"
#include "app/services/llm/OllamaError.h"
#include "platform/net/NetError.h"

namespace parlora::ui {

QString userFacingError(const std::exception_ptr& error)
{
    try {
        // The pointer must hold an exception: rethrowing a null exception_ptr is undefined
        // behaviour.
        std::rethrow_exception(error);
    } catch (const LLMRouterError& e) {
        return QString::fromStdString(e.what());
    } catch (const OllamaError& e) {
        return QString::fromStdString(e.what());
    } catch (const platform::NetError& e) {
        using Kind = platform::NetError::Kind;
        // There is no default branch, so a compiler can warn about a kind without a sentence; at
        // run time such a kind leaves the switch and ends at "Fehler".
        switch (e.kind()) {
        case Kind::timeout: return QStringLiteral("Zeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet.");
        case Kind::cannotConnect: return QStringLiteral("Keine Verbindung zum Server möglich.");
        case Kind::cancelled: return QStringLiteral("Abgebrochen.");
        case Kind::invalidURL: return QStringLiteral("Die Adresse ist ungültig.");
        case Kind::file: return QStringLiteral("Die Datei konnte nicht geschrieben werden.");
        case Kind::transport: return QStringLiteral("Die Verbindung wurde unterbrochen.");
        case Kind::tooLarge: return QStringLiteral("Die Antwort des Servers ist zu groß.");
        case Kind::interrupted: return QStringLiteral("Die Antwort des Servers brach mittendrin ab.");
        case Kind::tooSlow: return QStringLiteral("Die Antwort des Servers kommt zu langsam an.");
        }
    } catch (...) {
    }
    return QStringLiteral("Fehler");
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetError& e) {
        return e.kind() == platform::NetError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace parlora::ui
