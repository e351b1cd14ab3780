// Game mode's hold on the pointer, on the GUI thread: relative motion from
// XInput2 raw events of the root window, read through an X connection of its
// own (a socket notifier wakes the GUI thread), and the pointer confined to the
// video window by a pointer grab on Qt's connection. Other grabs (Qt's popup
// menus) end ours, so it is taken again while game mode lasts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include "viewer/input/mouse_machine.h"

class QWindow;

namespace vesko {

class GameMode final : public QObject {
public:
    // on_raw gets every raw motion while game mode is on; may_confine says whether
    // the pointer may be held now (the view is active, not minimised, no menu open).
    GameMode(QWindow& video, std::function<void(const RawMotion&)> on_raw, std::function<bool()> may_confine);
    ~GameMode() override;
    GameMode(const GameMode&) = delete;
    GameMode& operator=(const GameMode&) = delete;

    // Starts or ends raw motion and the confinement.
    void set_on(bool on);
    bool on() const { return on_; }
    // Takes the confinement (again) when game mode is on and may_confine holds; otherwise
    // leaves the pointer as it is.
    void confine();
    // Lets the pointer go; game mode stays on and confine() takes it again.
    void release();
    // Another grab of this process (a popup menu's) has replaced ours; nothing is ungrabbed,
    // which would end that one too.
    void superseded() { confined_ = false; }
    bool confined() const { return confined_; }

private:
    bool open_raw();
    void close_raw();
    void read_raw();
    bool absolute_device(uint16_t device);

    QWindow& video_;
    std::function<void(const RawMotion&)> on_raw_;
    std::function<bool()> may_confine_;
    bool on_ = false;
    bool confined_ = false;
    xcb_connection_t* raw_ = nullptr;  // our own connection for raw events
    uint8_t xi_opcode_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<uint16_t, bool> absolute_;  // source device -> its pointer axes are absolute
    double rest_x_ = 0;                  // sub-count motion carried to the next event
    double rest_y_ = 0;
    QTimer regrab_;
};

}  // namespace vesko
