// Ownership of one GObject reference, for the services built on GLib libraries.
#pragma once

#include <glib-object.h>

#include <memory>

namespace nelta::gobject {

template <class T>
struct Unref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};

// Owns one reference to a GObject; releasing it drops the reference.
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

}  // namespace nelta::gobject
