#include "app/typing.h"

#include "input/key_holders.h"
#include "sound/midi_out.h"
#include "sound/millisecond_counter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QShortcut>
#include <QWidget>

// The header names a field "explicit", which C++ reserves.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace app {

namespace {

// The physical key, so that its release finds its press whatever Shift or the octave say by then;
// synthetic events carry no scan code and are told apart by their key.
quint32 physicalKey(const QKeyEvent& event)
{
    return event.nativeScanCode() != 0 ? event.nativeScanCode() : static_cast<quint32>(event.key());
}

} // namespace

Typing::Typing(QWidget& window, input::LearnerPlayer& learner, EventStamps& stamps)
    : QObject(&window), learner_(learner), stamps_(stamps)
{
    QCoreApplication::instance()->installEventFilter(this);
    // Octaves on every control: the speed bar gives these keys up.
    const auto octaveKey = [this, &window](Qt::Key key, bool (input::ComputerKeyboard::*step)()) {
        connect(new QShortcut(QKeySequence(key), &window), &QShortcut::activated, this, [this, step] {
            if ((rows_.*step)())
                emit octaveChanged();
        });
    };
    octaveKey(Qt::Key_PageUp, &input::ComputerKeyboard::octaveUp);
    octaveKey(Qt::Key_PageDown, &input::ComputerKeyboard::octaveDown);
}

Typing::~Typing()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

std::optional<KeyIndex> Typing::keyFor(const QKeyEvent& event) const
{
    // Shortcuts and the keypad keep their meaning; Shift plays the key all the same.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier))
        return std::nullopt;
    // X11 and Wayland both give the Linux input code plus 8; synthetic events give none.
    if (event.nativeScanCode() != 0)
        return rows_.keyForScanCode(event.nativeScanCode());
    if (event.key() <= 0 || event.key() >= 0x80)
        return std::nullopt;
    return rows_.keyFor(static_cast<char>(event.key()));
}

bool Typing::press(const QKeyEvent& event)
{
    const std::optional<KeyIndex> k = keyFor(event);
    if (!k)
        return false;
    if (event.isAutoRepeat() || held_.contains(physicalKey(event)))
        return true;
    held_.insert(physicalKey(event), *k);
    learner_.noteOn(input::kComputerKeyboard, sound::noteOfKey(*k), sound::midi::kVelocity, stamps_.strokeAt(event.timestamp()));
    return true;
}

// Every key event of the application passes here first, whichever control has the focus: a key
// struck while the window had the focus may be let go after the phrase field took it, and its
// repeats meanwhile are no typing for the field.
bool Typing::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::KeyRelease)
        release(*static_cast<QKeyEvent*>(event));
    return event->type() == QEvent::KeyPress && held_.contains(physicalKey(*static_cast<QKeyEvent*>(event)));
}

void Typing::release(const QKeyEvent& event)
{
    const auto held = held_.constFind(physicalKey(event));
    if (held == held_.cend() || event.isAutoRepeat())
        return;
    learner_.noteOff(input::kComputerKeyboard, sound::noteOfKey(*held), stamps_.strokeAt(event.timestamp()));
    held_.erase(held);
}

void Typing::releaseAll()
{
    learner_.sourceGone(input::kComputerKeyboard);
    held_.clear();
}

bool makeAutoRepeatDetectable()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return false;
    xcb_xkb_use_extension_reply_t* use =
        xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool supported = use != nullptr && use->supported;
    free(use);
    if (!supported)
        return false;
    constexpr std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0), nullptr);
    const bool set = flags != nullptr && (flags->value & detectable) != 0;
    free(flags);
    return set;
}

} // namespace app
