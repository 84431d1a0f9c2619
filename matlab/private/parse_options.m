function o = parse_options(caller, id, options, rows)
%PARSE_OPTIONS The name-value options of a drovak function.
%   O = PARSE_OPTIONS(CALLER, ID, OPTIONS, ROWS) reads OPTIONS, a cell array
%   of name-value pairs (names are not case sensitive), against ROWS, an
%   M x 4 cell array with one row per option:
%     name     the option's name in lower case, also its field of O
%     default  its value when not given
%     check    a function of the value, true when the value is acceptable
%     what     what the value must be, for the message ('a positive whole
%              number')
%   O is a struct with one field per option; a name given twice takes the
%   later value. An odd count, a name that is not text, an unknown name or a
%   value its check refuses raises error ID with a message that starts with
%   CALLER.

  names = rows(:, 1);
  o = cell2struct(rows(:, 2), names, 1);
  if mod(numel(options), 2) ~= 0
    error(id, '%s: options come in name-value pairs', caller);
  end
  for k = 1:2:numel(options)
    name = options{k};
    if ~ischar(name)
      error(id, '%s: option names are text (options: %s)', caller, ...
            option_list(names));
    end
    r = find(strcmpi(name, names), 1);
    if isempty(r)
      error(id, '%s: unknown option ''%s'' (options: %s)', caller, name, ...
            option_list(names));
    end
    v = options{k + 1};
    if ~rows{r, 3}(v)
      error(id, '%s: ''%s'' must be %s', caller, names{r}, rows{r, 4});
    end
    o.(names{r}) = v;
  end
end

function text = option_list(names)
  text = sprintf('''%s'', ', names{:});
  text = text(1:end - 2);
end
