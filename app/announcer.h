#pragma once

#include <QTimer>
#include <QWidget>

namespace app {

// What a screen reader is to say of itself, wherever the focus stands: the end of a practice pass,
// the keys to play next. A screen reader speaks an object of the notification role as it appears,
// so each message is one more appearance of this object, with the message as its name. It has no
// size and paints nothing. Window thread only.
class Announcer final : public QWidget {
    Q_OBJECT

public:
    explicit Announcer(QWidget* window);

    void say(const QString& message);
    // The same a moment later, or with the next message if that comes first.
    void sayShortly(const QString& message);
    // What was said last, or is about to be.
    QString lastMessage() const { return pending_.isActive() ? pendingMessage_ : accessibleName(); }

private:
    QTimer pending_;
    QString pendingMessage_;
};

} // namespace app
