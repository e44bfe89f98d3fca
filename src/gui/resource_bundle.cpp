#include "gui/resource_bundle.h"

#include <QtCore/QtGlobal>

// Q_INIT_RESOURCE declares the bundle's function and so must be expanded outside any namespace
// (an anonymous one too). Referencing it also keeps the bundle's object file in a static link.
static void registerBundle() { Q_INIT_RESOURCE(ikm); }
static void unregisterBundle() { Q_CLEANUP_RESOURCE(ikm); }

namespace ikm {

ResourceBundle::ResourceBundle() { registerBundle(); }

ResourceBundle::~ResourceBundle() { unregisterBundle(); }

}  // namespace ikm
