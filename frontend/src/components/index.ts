export { AppShellSkeleton } from './AppShellSkeleton';
export { BrandMark, Wordmark, brandGeometry, type BrandAnimation, type BrandVariant } from './Brand';
export { Badge, type BadgeProps, type BadgeTone } from './Badge';
export {
  Button,
  ButtonLink,
  buttonClassName,
  IconButton,
  type ButtonLinkProps,
  type ButtonProps,
  type ButtonSize,
  type ButtonVariant,
  type IconButtonProps,
} from './Button';
export { Card, cardClassName, type CardPadding, type CardProps, type CardTone } from './Card';
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export {
  Notice,
  ProgressBar,
  SecretInput,
  Skeleton,
  Switch,
  TextArea,
  TextInput,
  type NoticeProps,
  type NoticeTone,
  type SecretInputProps,
  type SwitchProps,
  type TextAreaProps,
  type TextInputProps,
} from './Controls';
export { Dropdown, type DropdownItem, type DropdownProps } from './Dropdown';
export { EmptyState, type EmptyStateProps, type StateAction } from './EmptyState';
export { ErrorState, type ErrorStateProps } from './ErrorState';
export { CardList, InlineList, ItemCard, MetaLine, PreviewText, type CardListProps, type ItemCardProps, type PreviewTextProps } from './ItemCard';
export { FieldRow, Form, FormField, type FieldRowProps, type FormFieldProps } from './Form';
export { LoadingCards, LoadingState, type LoadingCardsProps } from './LoadingState';
export { isModalOpen, Modal, ModalClose, type ModalProps } from './Modal';
export {
  BackLink,
  Breadcrumb,
  Caption,
  DetailHeader,
  PageFrame,
  PageHeader,
  SectionHeader,
  Toolbar,
  type BreadcrumbItem,
  type CaptionProps,
  type DetailHeaderProps,
  type PageWidth,
  type SectionHeaderProps,
} from './Page';
export { SearchField, type SearchFieldProps } from './SearchField';
export { Spinner } from './Spinner';
export { Stack, type SpaceStep } from './Stack';
export { TabList, TabPanel, Tabs, type TabItem, type TabListProps, type TabsProps } from './Tabs';
export { UndoBar, type UndoBarProps } from './UndoBar';
