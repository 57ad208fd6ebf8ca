#pragma once
// An observable value: holds one value and notifies its listeners when it is
// set to a different object. Values are compared by identity (for shared
// pointers: the object pointed to), never by their contents.
#include <QObject>
#include <memory>
#include <utility>

namespace lumen {

class ObservableBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed();
};

template <typename T>
class Observable : public ObservableBase {
public:
    explicit Observable(T initial, QObject* parent = nullptr)
        : ObservableBase(parent), _value(std::move(initial)) {}

    const T& value() const { return _value; }

    // Notifies only when the new value is not the object already held.
    void set(T v)
    {
        if (same(_value, v))
            return;
        _value = std::move(v);
        emit changed();
    }

private:
    template <typename U>
    static bool same(const std::shared_ptr<U>& a, const std::shared_ptr<U>& b) { return a.get() == b.get(); }
    template <typename U>
    static bool same(const U& a, const U& b) { return &a == &b; }

    T _value;
};

} // namespace lumen
