function k = decision_tables(args)
%DECISION_TABLES Numbers of the int32 tables of DROVAK_ARGUMENTS (the
%   arguments of class int32 that are not scalars), in order.
  k = find(strcmp({args.class}, 'int32') & ~cellfun(@isempty, {args.shape}));
end
