// Comparing safety numbers with the members of a conversation. Placeholder frame.
import type { ConversationDto } from "../types";

export function VerifyView(_props: { convo: ConversationDto; onDone: () => void }) {
  return (
    <div className="screen">
      <div className="card">
        <h2>Verify</h2>
      </div>
    </div>
  );
}
