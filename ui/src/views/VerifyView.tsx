// Comparing safety numbers with the members of the open conversation, each marked as matching or
// not. Also the status pill and the safety-number block, which the device panel shares. The
// members are read when the view opens and after each verdict; the view does not poll.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import type { ConversationDto, MemberDto } from "../types";

export function StatusPill(props: { member: MemberDto }) {
  const { member } = props;
  if (member.verified) return <span className="pill verified">✓ verified</span>;
  const broken = member.trust === "degraded" || member.trust === "rekey-required";
  return <span className="pill">{broken ? "session needs repair" : "unverified"}</span>;
}

// Twelve groups of five digits, each its own element so that the rows wrap between groups.
export function SafetyNumber(props: { value: string }) {
  return (
    <div className="safety-number">
      {props.value.split(" ").map((group, i) => (
        <span key={i}>{group}</span>
      ))}
    </div>
  );
}

export function VerdictButtons(props: { onVerdict: (matched: boolean) => void }) {
  return (
    <div className="row">
      <button className="primary" style={{ flex: 1 }} onClick={() => props.onVerdict(true)}>
        They match — mark verified
      </button>
      <button onClick={() => props.onVerdict(false)}>Doesn't match</button>
    </div>
  );
}

export function VerifyView(props: { convo: ConversationDto; onDone: () => void }) {
  const { convo } = props;
  const [members, setMembers] = useState<MemberDto[]>([]);
  // The conversation shown now: an answer for one shown before is dropped.
  const shownId = useRef<string | null>(convo.id);

  const read = async (id: string) => {
    const list = await backend.groupMembers(id);
    if (shownId.current === id) setMembers(list);
  };

  useEffect(() => {
    shownId.current = convo.id;
    void read(convo.id).catch(() => {});
    return () => {
      shownId.current = null;
    };
  }, [convo.id]);

  const verdict = (member: MemberDto, matched: boolean) =>
    void (async () => {
      await backend.verifyMember(convo.id, member.id, matched);
      await read(convo.id);
    })().catch(() => {});

  return (
    <div className="screen">
      <div className="card">
        <h2>Verify <bdi>{convo.name}</bdi></h2>
        <p className="muted">
          Read each number aloud over a channel you trust (a call, in person). If it matches what that person sees,
          no one is in the middle — mark them verified.{convo.isGroup && " Each member is verified separately."}
        </p>
        {members.map((m) => (
          <div className="verify-member" key={m.id}>
            <div className="row">
              <b><bdi>{m.name}</bdi></b>
              <div className="spacer" />
              <StatusPill member={m} />
            </div>
            <SafetyNumber value={m.safetyNumber} />
            {!m.verified && <VerdictButtons onVerdict={(matched) => verdict(m, matched)} />}
          </div>
        ))}
        <button className="ghost verify-done" onClick={props.onDone}>Done</button>
      </div>
    </div>
  );
}
