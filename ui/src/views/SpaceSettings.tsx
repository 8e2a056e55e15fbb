// The settings of one space. Placeholder frame.
export function SpaceSettings(_props: { spaceId: string; onOpenChannel: (id: string) => void }) {
  return (
    <div className="screen">
      <div className="card">
        <h2>Space settings</h2>
      </div>
    </div>
  );
}
