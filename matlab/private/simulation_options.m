function o = simulation_options(caller, options, chosen)
%SIMULATION_OPTIONS The options of a call that runs a panel.
%   O = SIMULATION_OPTIONS(CALLER, OPTIONS) reads the name-value pairs
%   OPTIONS: 'threads' (a positive whole number, default [], the module's
%   own choice), 'seed' (a numeric scalar, default [], no seed) and
%   'stream' (a numeric scalar, default 0). A bad option raises
%   drovak:wrapper:option with a message that starts with CALLER.
%   O = SIMULATION_OPTIONS(CALLER, OPTIONS, true) also reads 'fields' and
%   'slices' (default [], not given), which the module checks.

  % Without options, the defaults (made once: no option, no message).
  persistent defaults chosen_defaults
  if nargin < 3
    chosen = false;
  end
  if isempty(options)
    if chosen && ~isempty(chosen_defaults)
      o = chosen_defaults;
      return;
    elseif ~chosen && ~isempty(defaults)
      o = defaults;
      return;
    end
  end
  rows = {'threads', [], @(p) is_whole_number(p, 1, Inf), ...
          'a positive whole number'
          'seed', [], @(v) isnumeric(v) && isscalar(v), ...
          'a numeric scalar'
          'stream', 0, @(v) isnumeric(v) && isscalar(v), ...
          'a numeric scalar'};
  if chosen
    rows = [rows
            {'fields', [], @(v) true, 'a cell array of field names'
             'slices', [], @(v) true, 'a vector of slice numbers'}];
  end
  o = parse_options(caller, 'drovak:wrapper:option', options, rows);
  if isempty(options)
    if chosen
      chosen_defaults = o;
    else
      defaults = o;
    end
  end
end
