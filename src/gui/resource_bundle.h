// The program's pictures, compiled in as one Qt resource bundle.
#pragma once

namespace ikm {

// Registers the bundle for its lifetime: hold one from before the first window is built until exit.
// Qt does not count registrations, so hold exactly one per process.
class ResourceBundle {
public:
    ResourceBundle();
    ~ResourceBundle();
    ResourceBundle(const ResourceBundle&) = delete;
    ResourceBundle& operator=(const ResourceBundle&) = delete;
};

}  // namespace ikm
