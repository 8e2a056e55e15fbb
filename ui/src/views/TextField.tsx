// A labelled one-line text field of the page's forms; the label names the input by its id.
// Enter calls onEnter when there is one.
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
