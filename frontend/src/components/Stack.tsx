import type { CSSProperties, ElementType, HTMLAttributes } from 'react';

export type SpaceStep = '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9';

export interface StackProps extends HTMLAttributes<HTMLElement> {
  gap?: SpaceStep;
  align?: CSSProperties['alignItems'];
  as?: ElementType;
}

export function Stack({ gap = '4', align = 'stretch', as: Tag = 'div', style, ...rest }: StackProps) {
  return (
    <Tag
      style={{ display: 'flex', flexDirection: 'column', gap: `var(--s-${gap})`, alignItems: align, ...style }}
      {...rest}
    />
  );
}
