#include "app/announcer.h"

namespace app {

Announcer::Announcer(QWidget* window) : QWidget(window)
{
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    pending_.setSingleShot(true);
    connect(&pending_, &QTimer::timeout, this, [this] { say(pendingMessage_); });
}

void Announcer::sayShortly(const QString& message)
{
    // Long enough for a screen reader to work through the events of a run's last notes.
    constexpr int kMomentMs = 500;
    pendingMessage_ = message;
    pending_.start(kMomentMs);
}

void Announcer::say(const QString& message)
{
    // A message still waiting goes first, in the same breath.
    if (pending_.isActive()) {
        pending_.stop();
        say(pendingMessage_ + QStringLiteral("，") + message);
        return;
    }
    // Hidden first, so that the message appears even where it repeats the last one.
    hide();
    setAccessibleName(message);
    show();
}

} // namespace app
