// Keeps a fault in one view from blanking the window: an error thrown while a view renders ends
// at the nearest boundary, which shows a short card in that view's place while the rest of the
// page (the sidebar, the other views) goes on. The owner gives it a key that changes with what
// it shows as `resetKey` (the view, the open conversation): going elsewhere tries afresh, while
// a view that is fine stays mounted across such changes.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  children?: ReactNode;
  resetKey?: string;
  // The card in the failed view's place; a plain one when not given.
  fallback?: (retry: () => void) => ReactNode;
}

export class ViewBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("a view failed to render", error, info.componentStack);
  }

  componentDidUpdate(before: Props): void {
    if (this.state.failed && before.resetKey !== this.props.resetKey) this.setState({ failed: false });
  }

  private retry = () => this.setState({ failed: false });

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback) return this.props.fallback(this.retry);
    return (
      <div className="screen view-failed">
        <div className="card">
          <h2>This view could not be shown</h2>
          <p className="muted">Something in it could not be displayed. Pick another chat on the left, or try again.</p>
          <button onClick={this.retry}>Try again</button>
        </div>
      </div>
    );
  }
}
