#pragma once

#include <exception>

#include <QString>

namespace parlora::ui {

// What a settings screen shows for a failed operation: the German description of the program's own
// errors (language-model services, router), a German sentence for each kind of transport failure,
// and "Fehler" for anything that brings no description meant for a user.
QString userFacingError(const std::exception_ptr& error);

// True for a transport failure that only says the caller stopped the exchange.
bool isCancellation(const std::exception_ptr& error);

} // namespace parlora::ui
