// The settings of one conversation. Placeholder frame.
import type { ConversationDto } from "../types";

export function ConversationSettings(_props: {
  convo: ConversationDto;
  onVerify: () => void;
  onRekey: () => void;
  onLeave: () => void;
  onDeleted: () => void;
  onRenamed: () => void;
}) {
  return (
    <div className="screen">
      <div className="card">
        <h2>Conversation settings</h2>
      </div>
    </div>
  );
}
