// The settings page. Placeholder frame.
import type { Settings } from "../settings";
import type { ProfileDto } from "../types";

export function SettingsPage(_props: { onChange: (s: Settings) => void; onProfile: (p: ProfileDto) => void }) {
  return (
    <div className="screen">
      <div className="card">
        <h2>Settings</h2>
      </div>
    </div>
  );
}
