// The settings page. Placeholder frame holding the device panel.
import type { Settings } from "../settings";
import type { ProfileDto } from "../types";
import { DevicePanel } from "./DevicePanel";

export function SettingsPage(_props: { onChange: (s: Settings) => void; onProfile: (p: ProfileDto) => void }) {
  return (
    <div className="settings-page">
      <div className="settings-header">
        <h2>Settings</h2>
      </div>
      <div className="settings-body">
        <div className="settings-section">
          <label>Devices</label>
          <DevicePanel />
        </div>
      </div>
    </div>
  );
}
