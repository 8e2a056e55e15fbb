// The New view: inviting people, creating a space, redeeming an invite. Placeholder frame.
export function NewView(_props: { onOpened: (id: string) => void }) {
  return (
    <div className="screen">
      <div className="card">
        <h2>New</h2>
      </div>
    </div>
  );
}
