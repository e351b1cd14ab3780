// The this-machine page (本机): the hosting switch and its status, what a viewer needs to
// connect (device name, addresses, ports, password with show, copy and renew), the system
// permissions the host backend lists and the firewall note. Without a host backend only a
// pointer to the separate host program.
//
// Built once; render() applies the page model of the AppState current at each notify. The
// address and permission rows are rebuilt only when their lists change. GUI thread only.
#pragma once

#include <vector>

#include <QLabel>
#include <QWidget>

#include "core/services/host_backend.h"
#include "ui/qt/widgets/builders.h"
#include "ui/state/app_state.h"
#include "ui/state/host_page_model.h"

namespace vesko::ui {

class HostPage : public ThemedPage {
public:
    HostPage(AppHandle app, ThemeSource theme, QWidget* parent = nullptr);

    void render();
    // Shown in clear; lives as long as the page, so it survives page changes.
    bool password_visible() const { return password_visible_; }

private:
    void build_hosting(QVBoxLayout* page);
    void build_connection(QVBoxLayout* page);
    void build_permissions(QVBoxLayout* page);
    void render_addresses(const std::vector<HostAddressRow>& rows);
    void render_permissions(const std::vector<PermissionItem>& items);

    void on_host_enabled_click(bool on);
    void on_host_disconnect_click();
    void on_pw_show_click();
    void on_pw_copy_click();
    void on_pw_new_click();
    void on_perm_open_click(size_t index);

    AppHandle app_;
    bool password_visible_ = false;
    bool has_backend_ = false;

    ToggleSwitch* enabled_ = nullptr;
    StatusLine status_;
    Button* disconnect_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* device_name_ = nullptr;
    QWidget* addresses_ = nullptr;
    QLabel* ports_ = nullptr;
    QLabel* password_ = nullptr;
    Button* pw_show_ = nullptr;
    Button* pw_copy_ = nullptr;
    Button* pw_new_ = nullptr;
    QWidget* permissions_ = nullptr;
    Box* permission_box_ = nullptr;

    std::optional<std::vector<HostAddressRow>> shown_addresses_;
    std::optional<std::vector<std::tuple<std::string, std::string, bool>>> shown_permissions_;
};

}  // namespace vesko::ui
