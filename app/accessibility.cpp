/*
 * Gives screen readers their own accessible objects for three of the program's widget classes, and
 * installs the factory that hands them out. Qt asks the factory with each widget's class name. Any
 * other class gets nullptr, which leaves it to Qt's defaults.
 */
#include "app/accessibility.h"

#include "app/announcer.h"
#include "app/form1.h"
#include "app/keyboard.h"

#include <QAccessibleWidget>
#include <mutex>

namespace app {

namespace {

class KeyAccessible final : public QAccessibleWidget {
public:
    explicit KeyAccessible(KeyButton* key) : QAccessibleWidget(key, QAccessible::Button) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Read afresh on every query, so a key shows as pressed exactly while its button is held
        // down.
        s.pressed = static_cast<KeyButton*>(widget())->isDown();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction())
            static_cast<KeyButton*>(widget())->pressForAMoment();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* accessibleFor(const QString& className, QObject* object)
{
    // The exact class name is compared, so subclasses of these classes are not matched.
    if (className == QLatin1String(KeyButton::staticMetaObject.className()))
        return new KeyAccessible(static_cast<KeyButton*>(object));
    if (className == QLatin1String(Announcer::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    // A top-level QWidget of its own class reports "filler" to the desktop's accessibility bus.
    if (className == QLatin1String(Form1::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static std::once_flag installed;
    // call_once keeps the factory from being installed twice, however many windows call this.
    std::call_once(installed, [] { QAccessible::installFactory(accessibleFor); });
}

} // namespace app
