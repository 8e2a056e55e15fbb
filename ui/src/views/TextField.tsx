// The page's one-line text inputs. TextField: a labelled field of the forms; the label names the
// input by its id, and Enter calls onEnter when there is one. RenameInput: the field that stands
// in for a name while it is renamed in place; Enter and leaving it end the rename, Escape calls
// onCancel when there is one.
export function TextField(props: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  mono?: boolean;
  onEnter?: () => void;
}) {
  const { onEnter } = props;
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <input
        id={props.id}
        type="text"
        className={props.mono ? "mono" : undefined}
        placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={
          onEnter &&
          ((e) => {
            if (e.key === "Enter") onEnter();
          })
        }
      />
    </div>
  );
}

export function RenameInput(props: {
  value: string;
  onChange: (value: string) => void;
  onDone: () => void;
  onCancel?: () => void;
}) {
  const { onDone, onCancel } = props;
  return (
    <input
      className="rename-input"
      autoFocus
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      onBlur={onDone}
      onKeyDown={(e) => {
        if (e.key === "Enter") onDone();
        else if (e.key === "Escape") onCancel?.();
      }}
    />
  );
}
