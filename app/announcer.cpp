#include "app/announcer.h"

namespace app {

Announcer::Announcer(QWidget* window) : QWidget(window)
{
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void Announcer::say(const QString& message)
{
    // Hidden first, so that the message appears even where it repeats the last one.
    hide();
    setAccessibleName(message);
    show();
}

} // namespace app
