export { AppShellSkeleton } from './AppShellSkeleton';
export { BrandHomeLink, BrandMark, Wordmark, brandGeometry, type BrandAnimation, type BrandVariant } from './Brand';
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
  NativeSelect,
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
export { FieldError, fieldErrorAttributes, FieldRow, Form, FormField, type FieldRowProps, type FormFieldProps } from './Form';
export { LoadingCards, type LoadingCardsProps } from './LoadingCards';
export { LoadingState } from './LoadingState';
export { isModalOpen, Modal, ModalClose, type ModalProps } from './Modal';
export { BackLink } from './BackLink';
export { Caption, type CaptionProps } from './Caption';
export { DetailHeader, type DetailHeaderProps } from './DetailHeader';
export { Breadcrumb, PageFrame, PageHeader, type BreadcrumbItem, type PageHeaderProps, type PageWidth } from './Page';
export { SectionHeader, type SectionHeaderProps } from './SectionHeader';
export { StoredChangeNotice, type StoredChangeNoticeProps, type StoredField } from './StoredChangeNotice';
export { Toolbar } from './Toolbar';
export { SearchField, type SearchFieldProps } from './SearchField';
export { Spinner } from './Spinner';
export { TabList, TabPanel, Tabs, type TabItem, type TabListProps, type TabsProps } from './Tabs';
export { UndoBar, type UndoBarProps } from './UndoBar';
