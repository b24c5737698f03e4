"""A first look at quorix: the exchange's catalogue of trading pairs and coins.

Prints a few trading pairs with their identifiers, candle-file names, price decimals and maximum
leverage, and how the enumerations behave. Run it with the README's first command.
"""

from quorix import Codes, Coins, Side


def main() -> None:
    print(f"{len(Codes.members())} trading pairs, {len(Coins.members())} coins\n")
    print(f"{'member':<12} {'value':>5}  {'id':<10} {'code':<18} {'base':<7} {'dec':>3} {'lever':>5}")
    for code in [Codes.PURR, Codes.HFUN, Codes.NOCEX, Codes.UPHL, Codes.BTC_SWAP, Codes.ETH_SWAP,
                 Codes.KPEPE_SWAP, Codes._0G_SWAP]:
        base = code.base()
        print(f"{str(code):<12} {int(code):>5}  {code.id():<10} {code.code():<18} "
              f"{str(base) if base is not None else '-':<7} {code.decimals():>3} "
              f"{str(code.max_lever()):>5}")
    print()
    print(f"{Side.Buy!r} == 0: {Side.Buy == 0};  {Codes.BTC_SWAP!r} is a swap: {Codes.BTC_SWAP.is_swap()}")
    print(f"{Coins.USDC!r} has {Coins.USDC.decimals()} decimals and quotes every pair")


if __name__ == "__main__":
    main()
