#include "core/services/app_services.h"

#include "core/base/data_dir.h"
#include "viewer/decode/hevc_probe.h"
#include "viewer/session/session_runner.h"

namespace vesko {

AppServices build_app_services() {
    AppServices services;
    services.host_backend = make_host_backend();
    services.device_name = computer_name("Windows");
    services.hevc_probe = std::make_shared<HevcProbe>([] { return probe_hevc_support(); });
    services.run_session = make_run_session();
    return services;
}

}  // namespace vesko
