function k = per_period(args)
%PER_PERIOD Numbers of the arguments of DROVAK_ARGUMENTS with a dimension of
%   n_periods ('T'): the draws and the per-period tables, in order.
  k = find(cellfun(@(s) any(strcmp(s, 'T')), {args.shape}));
end
