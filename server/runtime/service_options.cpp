/*
 * Spreads one flat server configuration over the nested settings of the device registry, the
 * direct-connection manager and the driver installer. It only copies: no value is checked, clamped
 * or converted here, so a number out of range passes straight through unless the configuration was
 * normalised before the call.
 */
#include "server/runtime/service_options.h"

namespace vessor {

TKktServiceOptions MakeKktServiceOptions(const TVessorConfig& C) {
  // Designated initialisers must follow the order in which the records declare their fields, and a
  // field not named here silently keeps its default. A new setting therefore needs its own line in
  // this function to take effect. DataDir goes to both the registry and the direct connections, so
  // the two work from the same directory.
  return TKktServiceOptions{
      .Registry =
          {
              .DataDir = C.DataDir,
              .AutoRegisterByConnectionParams = C.AutoRegisterByConnectionParams,
              .Runtime =
                  {
                      .ConnectionTickIntervalMs = C.ConnectionTickIntervalMs,
                      .MetricsReadIntervalMs = C.MetricsReadIntervalMs,
                      .FirmwareUpdateEnabled = C.FirmwareUpdateEnabled,
                      .FirmwareUpdateDir = C.FirmwareUpdateDir,
                      .FirmwareUpdateCheckIntervalMs = C.FirmwareUpdateCheckIntervalMs,
                      .FirmwareUpdateAfterCloseShiftDelaySec =
                          C.FirmwareUpdateAfterCloseShiftDelaySec,
                      .FirmwareUpdateTimeoutSec = C.FirmwareUpdateTimeoutSec,
                      .FirmwareCancelTimeoutSec = C.FirmwareCancelTimeoutSec,
                      .FirmwareUpdateCaFile = C.FirmwareUpdateCaFile,
                      .RegisteredKktDriverLogEnabled = C.RegisteredKktDriverLogEnabled,
                  },
          },
      .Bypass =
          {
              .DataDir = C.DataDir,
              .TrafficLogEnabled = C.BypassKktLogEnabled,
              .SharedEnabled = C.BypassSharedEnabled,
              .IdleTimeoutMs = C.BypassIdleTimeoutMs,
              .CleanupIntervalMs = C.BypassCleanupIntervalMs,
              .MaxConnections = C.MaxBypassConnections,
              .MaxPerIp = C.MaxBypassConnectionsPerIp,
              .MaxPerSession = C.MaxBypassConnectionsPerSession,
          },
      .Installer =
          {
              .Enabled = C.DriverUpdateEnabled,
              .Folder = C.DriverUpdateDir,
              .CheckIntervalMs = C.DriverUpdateCheckIntervalMs,
              .WindowStart = C.DriverUpdateTimeStart,
              .WindowEnd = C.DriverUpdateTimeEnd,
          },
  };
}

}  // namespace vessor
