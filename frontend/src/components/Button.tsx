import { forwardRef, useState, type ButtonHTMLAttributes, type FocusEvent, type MouseEvent, type ReactNode } from 'react';
import { Link, type LinkProps } from 'react-router';
import styles from './Button.module.css';
import { Spinner } from './Spinner';

/**
 * `primary`: the one main action of a view (ink on paper, inverted);
 * `secondary`: every other action; `ghost`: actions inside rows and bars;
 * `accent`: a call to act in the accent colour; `danger`: deleting and leaving;
 * `link`: an action that reads as a link inside text (no box, accent text).
 */
export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'accent' | 'danger' | 'link';
export type ButtonSize = 'sm' | 'md' | 'lg';

/** The class names of a button, for a control that is not a `button` (a router link, a file label). */
export function buttonClassName(variant: ButtonVariant = 'secondary', size: ButtonSize = 'md', className?: string): string {
  return [styles.button, styles[size], styles[variant], className].filter(Boolean).join(' ');
}

interface FocusHandlers {
  onFocus?: (event: FocusEvent<HTMLButtonElement>) => void;
  onBlur?: (event: FocusEvent<HTMLButtonElement>) => void;
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
}

/**
 * The props that disable a button without taking the focus from the person. A button that
 * is disabled while it has the focus (a save started from the keyboard disables its own
 * button) would drop the focus to the page, and a failed save would leave it there: such a
 * button stays focusable, is marked `aria-disabled` and ignores presses (a submit button
 * also ignores Enter in its form's fields). Once the focus leaves it, it is disabled outright.
 */
export function useDisabledKeepsFocus(disabled: boolean, { onFocus, onBlur, onClick }: FocusHandlers) {
  const [focused, setFocused] = useState(false);
  const held = disabled && focused;
  return {
    disabled: disabled && !held,
    'aria-disabled': held ? true : undefined,
    onFocus: (event: FocusEvent<HTMLButtonElement>) => {
      setFocused(true);
      onFocus?.(event);
    },
    onBlur: (event: FocusEvent<HTMLButtonElement>) => {
      setFocused(false);
      onBlur?.(event);
    },
    onClick: (event: MouseEvent<HTMLButtonElement>) => {
      if (disabled) {
        event.preventDefault();
        return;
      }
      onClick?.(event);
    },
  };
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  'data-testid'?: string;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  {
    variant = 'secondary',
    size = 'md',
    loading = false,
    disabled,
    type = 'button',
    className,
    children,
    'data-testid': testId = 'button',
    onFocus,
    onBlur,
    onClick,
    ...rest
  },
  ref,
) {
  const held = useDisabledKeepsFocus(Boolean(disabled || loading), { onFocus, onBlur, onClick });
  return (
    <button
      ref={ref}
      type={type}
      className={buttonClassName(variant, size, className)}
      aria-busy={loading || undefined}
      data-testid={testId}
      {...rest}
      {...held}
      // a caller may mark an enabled button unavailable itself (it stays focusable: a busy action)
      aria-disabled={held['aria-disabled'] ?? rest['aria-disabled']}
    >
      {loading ? <Spinner size={size === 'sm' ? 12 : 14} /> : null}
      <span className={styles.content}>{children}</span>
    </button>
  );
});

export interface ButtonLinkProps extends LinkProps {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

/** A link that looks like a button: for actions that go to another page. */
export const ButtonLink = forwardRef<HTMLAnchorElement, ButtonLinkProps>(function ButtonLink(
  { variant = 'secondary', size = 'md', className, children, ...rest },
  ref,
) {
  return (
    <Link ref={ref} className={buttonClassName(variant, size, typeof className === 'string' ? className : undefined)} {...rest}>
      <span className={styles.content}>{children}</span>
    </Link>
  );
});

export interface IconButtonProps extends Omit<ButtonProps, 'children' | 'aria-label'> {
  /** What the button does, said by screen readers and shown as its tooltip. */
  label: string;
  icon: ReactNode;
}

/** A square button that shows only an icon (ghost unless told). */
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, variant = 'ghost', size = 'sm', className, title, ...rest },
  ref,
) {
  return (
    <Button ref={ref} variant={variant} size={size} aria-label={label} title={title ?? label} className={[styles.icon, className].filter(Boolean).join(' ')} {...rest}>
      {icon}
    </Button>
  );
});
