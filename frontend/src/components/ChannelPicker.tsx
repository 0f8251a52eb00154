import { useMemo, useState, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Checkbox from '@mui/material/Checkbox';
import Chip from '@mui/material/Chip';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import IconButton from '@mui/material/IconButton';
import List from '@mui/material/List';
import ListItemButton from '@mui/material/ListItemButton';
import ListItemIcon from '@mui/material/ListItemIcon';
import ListItemText from '@mui/material/ListItemText';
import Typography from '@mui/material/Typography';
import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowRightIcon from '@mui/icons-material/KeyboardArrowRight';
import type { ChannelOption } from '../lib/channelOptions';
import {
  groupCheckState,
  groupOptions,
  openingExpanded,
  openingSelection,
  toggleChannel,
  toggleGroup,
  type PickerGroup,
} from './pickerModel';

export interface ChannelPickerProps {
  open: boolean;
  title: string;
  multiple: boolean;
  channelOptions: readonly ChannelOption[];
  initialSelection?: readonly string[];
  extraHeader?: ReactNode;
  /** While the owner works on the confirmed choice: no second Apply, no closing; Apply reads `busyLabel`. */
  busy?: boolean;
  busyLabel?: string;
  onClose: () => void;
  onConfirm: (keys: string[]) => void;
}

export function ChannelPicker(props: ChannelPickerProps) {
  const { open, title, multiple, channelOptions, initialSelection, extraHeader, busy = false, onClose, onConfirm } = props;
  const groups = useMemo(() => groupOptions(channelOptions), [channelOptions]);
  const [selection, setSelection] = useState<string[]>([]);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});

  // Reset only when the dialog goes from closed to open, not on every redraw while open
  // (measurement events keep redrawing the page underneath).
  const [wasOpen, setWasOpen] = useState(false);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      setSelection(openingSelection(initialSelection, multiple));
      setExpanded(openingExpanded(groups));
    }
  }

  return (
    <Dialog open={open} onClose={() => !busy && onClose()} fullWidth maxWidth="sm">
      <DialogTitle>{title}</DialogTitle>
      <DialogContent dividers>
        {extraHeader}
        {groups.length === 0 ? (
          <Typography color="text.secondary">No channels available.</Typography>
        ) : (
          groups.map((g) => (
            <PickerGroupSection
              key={g.key}
              group={g}
              multiple={multiple}
              selection={selection}
              expanded={expanded[g.key] ?? groups.length <= 3}
              onToggleExpanded={() => setExpanded((e) => ({ ...e, [g.key]: !(e[g.key] ?? groups.length <= 3) }))}
              onToggleGroup={() => setSelection((s) => toggleGroup(s, g))}
              onToggleChannel={(k) => setSelection((s) => toggleChannel(s, k, multiple))}
            />
          ))
        )}
      </DialogContent>
      <DialogActions>
        <Button disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button
          variant="contained"
          disabled={busy || selection.length === 0}
          onClick={() => !busy && onConfirm([...selection])}
        >
          {busy ? (props.busyLabel ?? 'Apply') : 'Apply'}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

interface GroupSectionProps {
  group: PickerGroup;
  multiple: boolean;
  selection: readonly string[];
  expanded: boolean;
  onToggleExpanded: () => void;
  onToggleGroup: () => void;
  onToggleChannel: (key: string) => void;
}

function PickerGroupSection(p: GroupSectionProps) {
  const { group, multiple, selection, expanded } = p;
  const state = groupCheckState(group, selection);
  return (
    <Box sx={{ mb: 1 }} data-testid="picker-group">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <IconButton
          size="small"
          aria-label={expanded ? 'Collapse sensor' : 'Expand sensor'}
          aria-expanded={expanded}
          onClick={p.onToggleExpanded}
        >
          {expanded ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowRightIcon fontSize="small" />}
        </IconButton>
        {multiple && (
          <Checkbox
            size="small"
            checked={state === 'all'}
            indeterminate={state === 'some'}
            onChange={p.onToggleGroup}
            slotProps={{ input: { 'aria-label': `Select all channels of ${group.name}` } }}
          />
        )}
        <Box sx={{ minWidth: 0, flex: 1 }}>
          <Typography noWrap sx={{ fontWeight: 700 }}>
            {group.name}
          </Typography>
          <Typography variant="caption" color="text.secondary" component="div">
            SN {group.serial} | Hash {group.hash}
          </Typography>
        </Box>
        {group.offline && <Chip size="small" variant="outlined" color="warning" label="offline" />}
      </Box>
      {expanded && (
        <List dense disablePadding sx={{ pl: 5 }}>
          {group.channels.map((c) => {
            const checked = selection.includes(c.key);
            return (
              <ListItemButton key={c.key} dense onClick={() => p.onToggleChannel(c.key)} sx={{ borderRadius: 1 }}>
                <ListItemIcon sx={{ minWidth: 36 }}>
                  <Checkbox
                    edge="start"
                    size="small"
                    checked={checked}
                    tabIndex={-1}
                    disableRipple
                    slotProps={{ input: { 'aria-label': c.option.label } }}
                  />
                </ListItemIcon>
                <ListItemText primary={c.option.label} />
              </ListItemButton>
            );
          })}
        </List>
      )}
    </Box>
  );
}
